// A sound server that takes connections but never answers, on a desktop
// whose ALSA default device leads to that server's own plugin: Init gives
// up within its deadline instead of reaching the same server again through
// ALSA and waiting out libpulse's 30 s, and nothing is printed. The test
// runs a server of its own and stops it, and writes ALSA configurations of
// its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture_output.h"
#include "own_server.h"
#include "tambro.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const OwnServer own_server("hung");
const fs::path &server_dir = own_server.dir();

void server(const char *verb) { own_server.run(verb); }

pid_t server_pid() { return own_server.pid(); }

struct Desktop {
    const char *name;
    const char *alsa_config;
};

const Desktop desktops[] = {
    {"the server's plugin", "pcm.!default { type pulse }\n"},
    {"a plug over it", "pcm.server { type pulse }\npcm.!default { type plug slave.pcm server }\n"},
    {"its playback side", "pcm.!default { type asym playback.pcm { type pulse } capture.pcm null }\n"},
    {"a slave definition over it",
     "pcm_slave.server { pcm { type pulse } }\npcm.!default { type plug slave server }\n"},
};

TEST(HungServer, InitReturnsWithinItsDeadlineAndQuietly) {
    server("start");
    ::setenv("PULSE_SERVER", own_server.address().c_str(), 1);
    ASSERT_EQ(::kill(server_pid(), SIGSTOP), 0);
    for (const Desktop &desktop : desktops) {
        const fs::path config = server_dir / (std::string("alsa-") + std::to_string(&desktop - desktops) + ".conf");
        std::ofstream(config) << desktop.alsa_config;
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        CapturedOutput output;
        output.start();

        auto began = std::chrono::steady_clock::now();
        const std::int32_t result = TAMBRO_Init(0);
        // Half a second for the server, and next to nothing for ALSA: the
        // fault this catches takes 30 s.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms) << desktop.name << ": Init waited";
        EXPECT_TRUE(result == TAMBRO_OK || result == TAMBRO_ERR_DEVICE) << desktop.name << ": " << result;
        began = std::chrono::steady_clock::now();
        TAMBRO_Free();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms) << desktop.name << ": Free waited";

        EXPECT_EQ(output.stop(), "") << desktop.name << ": the library wrote to the terminal";
    }
    ::kill(server_pid(), SIGCONT);
    server("stop");
    own_server.remove();
}

}  // namespace
