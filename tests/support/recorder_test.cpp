// The recorder on the tests' own server: a known sound played with pacat
// must come back at its pitch and level, in one piece, for as long as it
// lasted.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tambro_test/audio.h"
#include "tambro_test/continuity.h"
#include "tambro_test/level.h"
#include "tambro_test/pitch.h"
#include "tambro_test/recorder.h"

// POSIX leaves this declaration to the program; play() passes it on, so pacat runs in the test's
// own environment.
extern char **environ;

namespace {

using namespace tambro::test;
using namespace std::chrono_literals;

// Plays `audio` (48 kHz stereo) through pacat and waits for it to finish.
int play(const Audio &audio) {
    // The process id in the name keeps test processes that run at once off each other's file.
    const auto path = std::filesystem::temp_directory_path() / ("tambro-recorder-" + std::to_string(getpid()) + ".raw");
    {
        // The block ends out's life, which flushes and closes the file before pacat reads it.
        std::ofstream out(path, std::ios::binary);
        for (float s : audio.samples) {
            // For samples within ±1 the result fits 16 bits: 1.0 gives 32767, and 0.5 gives
            // 16383.5, rounded to 16384.
            const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
            out.write(reinterpret_cast<const char *>(&v), sizeof v);
        }
    }
    const std::string file = path.string();
    std::vector<std::string> args = {"pacat",        "--playback",        "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=2", "--latency-msec=10", file};
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn; the
    // null marks the end.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Stays -1 when the spawn fails, so the caller's test for 0 fails too.
    int status = -1;
    if (posix_spawnp(&pid, "pacat", nullptr, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
    std::filesystem::remove(path);
    return status;
}

TEST(Recorder, HearsWhatIsPlayedWithItsTimes) {
    Recorder recorder;
    // Records some silence first, for the check at the end.
    std::this_thread::sleep_for(100ms);
    const auto started = Recorder::Clock::now();
    ASSERT_EQ(play(sine(48000, {440, 660}, 1.0, 0.5)), 0) << "pacat failed";
    ASSERT_TRUE(recorder.wait_until(Recorder::Clock::now() + 300ms)) << recorder.error();
    recorder.stop();
    EXPECT_EQ(recorder.error(), "");

    const auto onset = recorder.onset(started, -40);
    ASSERT_TRUE(onset.has_value()) << "heard nothing";
    const auto last = recorder.last_above(-40);
    ASSERT_TRUE(last.has_value());
    // Arrival times follow the sound: it lasted as long as it was.
    EXPECT_NEAR(std::chrono::duration<double>(*last - *onset).count(), 1.0, 0.03);

    // Leaves out 100 ms at each end, where the sound starts and stops: about 0.8 s of the 1.0 s
    // remains.
    const Audio steady = recorder.audio(*onset + 100ms, *last - 100ms);
    ASSERT_GT(steady.seconds(), 0.7);
    const std::vector<double> hz = {440, 660};
    for (unsigned c = 0; c < 2; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c);
        const auto samples = steady.channel(c);
        EXPECT_NEAR(frequency_hz(samples, 48000), hz[c], hz[c] * 1e-3);
        // A sine of amplitude 0.5 peaks at -6.02 dBFS, and its RMS level lies 3.01 dB lower.
        EXPECT_NEAR(rms_dbfs(samples), -9.03, 0.2);
        const SineContinuity r = check_sine(samples, 48000);
        EXPECT_LT(r.worst_residual, 0.02);
        EXPECT_GT(r.lowest_envelope, 0.97);
        EXPECT_LT(r.highest_envelope, 1.03);
    }
    // And silence before it.
    const Audio before = recorder.audio(Recorder::Clock::time_point{}, *onset - 20ms);
    // Minus infinity is the level of exact zeros, so one nonzero sample would fail this.
    EXPECT_EQ(rms_dbfs(before.samples), -std::numeric_limits<double>::infinity());
}

TEST(Recorder, RefusesASourceThatIsNotThere) { EXPECT_THROW(Recorder("no-such-source"), std::runtime_error); }

}  // namespace
