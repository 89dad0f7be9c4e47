// The sound server killed while a sound plays: the playback thread ends
// quietly without spinning, Free still returns at once, and once a server
// is back the library plays again. The test runs a server of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture_output.h"
#include "process_probe.h"
#include "tambro.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path server_dir = fs::temp_directory_path() / ("tambro-loss-" + std::to_string(::getpid()));
const std::string tune = std::string(TAMBRO_FIXTURES) + "/sine-44100-stereo-cbr.mp3";

void server(const char *verb) {
    // Its own words go to a log: stdout and stderr are watched for the library's.
    const std::string command = std::string(TAMBRO_PULSE_SCRIPT) + " " + verb + " " + server_dir.string() +
                                " >>" + server_dir.string() + ".log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void kill_server() {
    pid_t pid = 0;
    std::ifstream(server_dir / "pid") >> pid;
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
}

TEST(ServerLoss, PlaybackEndsQuietlyAndTheLibraryRecovers) {
    server("start");
    ::setenv("PULSE_SERVER", ("unix:" + (server_dir / "native").string()).c_str(), 1);
    CapturedOutput output;
    output.start();

    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(500ms);

    kill_server();
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.05) << "something spins without its server";

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

    server("start");
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t again = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    EXPECT_GT(again, 0);
    EXPECT_EQ(TAMBRO_Sample_Play(again, 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);

    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";
    server("stop");
    fs::remove_all(server_dir);
    fs::remove(server_dir.string() + ".log");
}

}  // namespace
