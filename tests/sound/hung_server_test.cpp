// A sound server that hangs (stopped with SIGSTOP, so that it takes
// connections and never answers them), at Init and while a sound plays:
// Init returns at once, with the server, and quietly; Play and Free during
// the hang keep to their bounds; and the sound comes once the server is let
// go. The server is reached at its unix socket and over TCP. ALSA's default
// device is the server's own plugin, as on a desktop, so that an Init that
// fell back to ALSA would reach the hung server again and wait out
// libpulse's 30 s. The test runs a server of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture_output.h"
#include "own_server.h"
#include "tambro.h"
#include "tambro_test/recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

const OwnServer own_server("hung");
const std::string tune = std::string(TAMBRO_FIXTURES) + "/sine-44100-stereo-cbr.mp3";
constexpr double sound_dbfs = -40;

// The bounds tambro.h states are a few ms for Init once a server has taken
// the connection, 50 ms for Play and 250 ms for Free; these are generous.
// The faults they catch: Init's old half-second deadline, a fallback to
// ALSA's plugin (30 s), a call that waits for the server (until it is let
// go, seconds here).
constexpr auto init_within = 200ms;
constexpr auto play_within = 250ms;
constexpr auto free_within = 1s;

// A port on the loopback that nothing listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// Where the library reaches the server: given the server, started, its
// address for PULSE_SERVER.
struct Way {
    const char *name;
    std::string (*address)();
};

const Way ways[] = {
    {"unix socket", [] { return own_server.address(); }},
    {"tcp",
     [] {
         const int port = free_port();
         if (port < 0) return std::string();
         const std::string load =
             "pactl load-module module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) +
             " auth-anonymous=1 >/dev/null";
         if (std::system(own_server.with_env(load).c_str()) != 0) return std::string();
         return "tcp:127.0.0.1:" + std::to_string(port);
     }},
};

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

class HungServer : public ::testing::TestWithParam<Way> {
protected:
    void SetUp() override {
        own_server.run("start");
        ::setenv("PULSE_SERVER", own_server.address().c_str(), 1);
        ::setenv("PULSE_COOKIE", own_server.cookie().c_str(), 1);
        const fs::path config = own_server.dir() / "alsa.conf";
        std::ofstream(config) << "pcm.!default { type pulse }\n";
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    }
    void TearDown() override {
        ::kill(own_server.pid(), SIGCONT);
        TAMBRO_Free();
        std::fputs(figures_, stdout);
        own_server.run("stop");
        own_server.remove();
    }
    char figures_[256] = "";  // shown after the test, once the terminal is the test's again
};

TEST_P(HungServer, CallsKeepTheirBoundsAndTheSoundComesWhenItGoesOn) {
    const std::string address = GetParam().address();
    ASSERT_FALSE(address.empty()) << "the server cannot be reached that way";
    // Heard at the unix socket whatever the way: made before the hang.
    auto recorder = std::make_unique<Recorder>();
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    const pid_t server = own_server.pid();
    // However the test ends, the server goes on before the recorder ends,
    // which waits for its next fragment.
    const struct GoOn {
        pid_t pid;
        ~GoOn() { ::kill(pid, SIGCONT); }
    } go_on{server};
    ASSERT_EQ(::kill(server, SIGSTOP), 0);

    CapturedOutput output;
    output.start();
    auto began = Clock::now();
    const std::int32_t init = TAMBRO_Init(0);
    const Clock::duration init_took = Clock::now() - began;
    EXPECT_LT(init_took, init_within) << "Init waited for the server";
    ASSERT_EQ(init, TAMBRO_OK) << "a server that took the connection is there";
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    began = Clock::now();
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    Clock::duration play_took = Clock::now() - began;
    std::this_thread::sleep_for(500ms);
    // A Play that replaces the sound that waits.
    began = Clock::now();
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    play_took = std::max(play_took, Clock::now() - began);
    EXPECT_LT(play_took, play_within) << "Play waited for the server";

    const Clock::time_point let_go = Clock::now();
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    const auto onset = recorder->wait_for_onset(let_go, sound_dbfs, 3s);
    EXPECT_TRUE(onset) << "no sound once the server went on";

    // Hung again while the sound plays: Play and Free keep their bounds.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    began = Clock::now();
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    const Clock::duration replay_took = Clock::now() - began;
    EXPECT_LT(replay_took, play_within) << "Play waited for the server mid-play";
    began = Clock::now();
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    const Clock::duration free_took = Clock::now() - began;
    EXPECT_LT(free_took, free_within) << "Free waited for the server";
    ::kill(server, SIGCONT);
    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";

    std::snprintf(figures_, sizeof figures_,
                  "%s: Init %.1f ms, Play %.1f ms (mid-play %.1f ms), Free %.1f ms, server going on to sound %.0f ms\n",
                  GetParam().name, ms(init_took), ms(play_took), ms(replay_took), ms(free_took),
                  onset ? ms(*onset - let_go) : -1.0);
}

INSTANTIATE_TEST_SUITE_P(Ways, HungServer, ::testing::ValuesIn(ways), [](const auto &param_info) {
    std::string name = param_info.param.name;
    for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
