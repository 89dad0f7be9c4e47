// What the sound server's large queue could get wrong: a flush that races
// the write of the next block, a replacement while seconds are queued, and
// a process held up while it plays, which the queue is there to ride out.
// Heard through the private server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hold_process.h"
#include "tambro.h"
#include "tambro_test/continuity.h"
#include "tambro_test/level.h"
#include "tambro_test/recorder.h"

namespace {

using namespace std::chrono_literals;
using tambro::test::Audio;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

const std::filesystem::path fixtures = TAMBRO_FIXTURES;
constexpr double sound_dbfs = -40;
constexpr double silence_dbfs = -60;

class ServerQueue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK); }
    void TearDown() override { TAMBRO_Free(); }

    static std::int32_t load(const char *file) {
        const std::int32_t handle = TAMBRO_Sample_LoadFile((fixtures / file).c_str(), 1, 0);
        EXPECT_GT(handle, 0) << file;
        return handle;
    }

    Recorder recorder_;
};

// Plays run before a replacement: how long each plays before the next
// replaces it. Short ones land while the first block, or the rest of the
// first request, is being written; the formats change so that streams are
// made and dropped meanwhile too.
TEST_F(ServerQueue, AReplacedSoundIsNeverHeardAgain) {
    struct Case {
        const char *name;
        std::vector<std::chrono::milliseconds> plays;
    };
    const Case cases[] = {
        {"after the queue filled", {1500ms}},
        {"in quick succession", {0ms, 1ms, 2ms, 3ms, 5ms, 8ms, 13ms, 21ms, 34ms}},
        {"after the server asked for more", {2300ms, 1ms}},
    };
    const char *tunes[] = {"sine-44100-stereo-cbr.mp3", "sine-22050-mono-vbr.mp3", "sine-48000-stereo-vbr.mp3"};
    std::vector<std::int32_t> loaded;
    for (const char *tune : tunes) loaded.push_back(load(tune));
    const std::int32_t onset = load("onset-44100-stereo.mp3");

    for (const Case &c : cases) {
        std::size_t n = 0;
        for (const auto wait : c.plays) {
            ASSERT_EQ(TAMBRO_Sample_Play(loaded[n++ % loaded.size()], 0, 0, 1), TAMBRO_OK);
            std::this_thread::sleep_for(wait);
        }
        // The last sound is silent for its first 500 ms: whatever is heard
        // in that time can only be an old one's.
        const Clock::time_point asked = Clock::now();
        ASSERT_EQ(TAMBRO_Sample_Play(onset, 0, 0, 0), TAMBRO_OK);
        recorder_.wait_until(asked + 700ms);
        for (const double level : tambro::test::rms_dbfs(recorder_.audio(asked + 60ms, asked + 400ms)))
            EXPECT_LT(level, silence_dbfs) << c.name;
        EXPECT_TRUE(recorder_.onset(asked + 400ms, sound_dbfs)) << c.name << ": the new sound is not heard";
    }
}

// Seconds are queued at the server, so a process stopped for a second (a
// machine stalling on swap, say) is not heard: the tone runs on unbroken.
TEST_F(ServerQueue, AProcessHeldUpForASecondPlaysOn) {
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(TAMBRO_Sample_Play(load("loop-44100-stereo.mp3"), 0, 0, 1), TAMBRO_OK);
    const auto onset = recorder_.wait_for_onset(asked, sound_dbfs, 1s);
    ASSERT_TRUE(onset);
    std::this_thread::sleep_for(1500ms);
    const std::size_t before = recorder_.frames();
    hold_this_process(1000ms);
    // The recorder was held too; the server kept what it recorded meanwhile.
    const std::size_t wanted = before + 2 * Recorder::rate + Recorder::rate / 2;
    while (recorder_.frames() < wanted) std::this_thread::sleep_for(50ms);

    const Audio all = recorder_.audio();
    const std::size_t from = recorder_.first_frame_after(*onset + 300ms);
    ASSERT_LT(from, wanted);
    for (unsigned channel = 0; channel < 2; ++channel) {
        const std::vector<float> side = all.channel(channel);
        const std::span<const float> span(side.data() + from, wanted - from);
        const tambro::test::SineContinuity c = tambro::test::check_sine(span, Recorder::rate);
        EXPECT_GT(c.lowest_envelope, 0.97)
            << "a gap at frame " << from + c.lowest_envelope_frame << "; the stall began near frame " << before;
    }
}

}  // namespace
