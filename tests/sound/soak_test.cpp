// One sound through thirty rounds of what a desktop does to its server: the
// server killed and started again, hung and let go, and its only sink
// replaced. The music comes back every time (a recorder made afresh hears
// it), and the process's open files, threads and memory stay where they
// were after the first rounds. Runs a server of its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_output.h"
#include "own_server.h"
#include "process_probe.h"
#include "tambro.h"
#include "tambro_test/recorder.h"

namespace {

using namespace std::chrono_literals;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

const OwnServer own_server("soak");
const std::string tune = std::string(TAMBRO_FIXTURES) + "/steps-44100-stereo.mp3";
constexpr double sound_dbfs = -40;
constexpr int rounds = 30;
// libpulse keeps freed objects of each kind on lists of its own, which fill
// over the first rounds at a pace the machine's speed decides and then stay
// (a bare client levels off after a hundred or so connections): the heap is
// judged from here on, against what even one stream or connection left
// behind each round would come to.
constexpr int settled_round = 10;
constexpr std::size_t heap_allowance = 32 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed memory back and do not count it as
// the C library's does: their own leak check is the memory's check there.
constexpr bool heap_counted = false;
#else
constexpr bool heap_counted = true;
#endif

void pactl(const std::string &arguments) {
    const std::string line = own_server.with_env("pactl " + arguments + " >/dev/null");
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0);
}

void killed_and_started_again() {
    const pid_t pid = own_server.pid();
    ::kill(pid, SIGKILL);
    const auto give_up = Clock::now() + 5s;
    while (!gone(pid) && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    own_server.run("start");
}

void hung_and_let_go() {
    const pid_t pid = own_server.pid();
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGCONT);
}

// The only sink goes, which kills the stream, and another takes its name.
void sink_replaced() {
    pactl("unload-module module-null-sink");
    pactl("load-module module-null-sink sink_name=out rate=48000");
}

struct Event {
    const char *name;
    void (*happen)();
};

// A hang ends no stream: what the server holds would be heard even from a
// library that had stopped. The event after it, which does end the stream,
// shows that the library came through the hang.
const Event events[] = {
    {"killed and started again", killed_and_started_again},
    {"hung and let go", hung_and_let_go},
    {"only sink replaced", sink_replaced},
};

long open_files() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
}

std::size_t heap_in_use() { return heap_counted ? mallinfo2().uordblks : 0; }

TEST(Soak, TheMusicComesBackEveryTimeAndNothingGrows) {
    own_server.run("start");
    ::setenv("PULSE_SERVER", own_server.address().c_str(), 1);
    ::setenv("PULSE_COOKIE", own_server.cookie().c_str(), 1);
    CapturedOutput output;
    output.start();
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(500ms);

    long files = 0;
    long threads = 0;
    std::vector<std::size_t> heap;  // in use after each round
    const auto began = Clock::now();
    for (int round = 1; round <= rounds; ++round) {
        for (const Event &event : events) {
            event.happen();
            // Made afresh: a recorder on a server or sink that went has ended.
            const Recorder recorder;
            const Clock::time_point back = Clock::now();
            ASSERT_TRUE(recorder.wait_for_onset(back, sound_dbfs, 4s))
                << "round " << round << ", " << event.name << ": the music did not come back";
        }
        // The recorder's own files and threads are gone by now.
        heap.push_back(heap_in_use());
        if (round == 1) {
            std::this_thread::sleep_for(100ms);  // as joined threads leave the kernel's list
            files = open_files();
            threads = threads_in_process();
            continue;
        }
        EXPECT_EQ(open_files(), files) << "round " << round;
        EXPECT_EQ(threads_settled_at(threads), threads) << "round " << round;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";
    const std::size_t settled = heap[settled_round - 1];
    if (heap_counted) {
        std::string trail;
        for (const std::size_t bytes : heap) trail += " " + std::to_string(bytes);
        EXPECT_LT(heap.back(), settled + heap_allowance) << "the heap grew; in use after each round:" << trail;
    }
    std::printf("%d rounds in %.0f s: %ld open files, %ld threads, heap in use %zu after round %d, then %zu bytes\n",
                rounds, seconds, files, threads, settled, settled_round, heap.back());
    own_server.run("stop");
    own_server.remove();
}

}  // namespace
