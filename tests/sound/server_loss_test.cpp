// The sound server failing while a sound plays: the library waits for it
// quietly without spinning, Free still returns at once, and a new Init with
// a server back plays again. The test runs a server of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture_output.h"
#include "hold_process.h"
#include "process_probe.h"
#include "own_server.h"
#include "tambro.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const OwnServer own_server("loss");
const std::string tune = std::string(TAMBRO_FIXTURES) + "/sine-44100-stereo-cbr.mp3";

void server(const char *verb) { own_server.run(verb); }

pid_t server_pid() { return own_server.pid(); }

void kill_server() { ::kill(server_pid(), SIGKILL); }

// Holds this whole process up for `hold` while the server is killed at its
// end: the server has asked for more in the meantime (it asks every
// second), and the library finds the request with the connection gone,
// between the request and its write.
void kill_server_while_held(std::chrono::milliseconds hold) { hold_this_process(hold, server_pid()); }

struct Failure {
    const char *name;
    void (*fail)();
};

const Failure failures[] = {
    {"killed mid-play", [] { kill_server(); }},
    {"killed between a request and its write", [] { kill_server_while_held(1500ms); }},
};

class ServerLoss : public ::testing::TestWithParam<Failure> {
protected:
    void SetUp() override {
        server("start");
        ::setenv("PULSE_SERVER", own_server.address().c_str(), 1);
        output_.start();
    }
    void TearDown() override {
        EXPECT_EQ(output_.stop(), "") << "the library wrote to the terminal";
        server("stop");
        own_server.remove();
    }
    CapturedOutput output_;
};

TEST_P(ServerLoss, TheWaitIsQuietAndTheLibraryRecovers) {
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(500ms);

    GetParam().fail();
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.05) << "something spins without its server";

    // A Play with no server is harmless, and so is the Free after it.
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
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
}

INSTANTIATE_TEST_SUITE_P(Ways, ServerLoss, ::testing::ValuesIn(failures), [](const auto &param_info) {
    std::string name = param_info.param.name;
    for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

// A server that stops answering (stopped, not gone): Free does not wait for
// it, and neither does a Play that replaces the sound.
TEST(ServerStopped, PlayAndFreeDoNotWaitForIt) {
    server("start");
    ::setenv("PULSE_SERVER", own_server.address().c_str(), 1);
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(300ms);

    ::kill(server_pid(), SIGSTOP);
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms) << "Play waited for the server";
    began = std::chrono::steady_clock::now();
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms) << "Free waited for the server";
    ::kill(server_pid(), SIGCONT);

    server("stop");
    own_server.remove();
}

}  // namespace
