// What the output plays when the library plays: the right pitch and level
// at every rate and channel count, a loop with no gap or click at its seam,
// the start and gain asked for, one sound replacing another, and silence
// soon after TAMBRO_Free. CTest runs it twice: through the private sound
// server, and through ALSA with no server, on a card of the test's own (see
// fifo-alsa.conf.in).
//
// That card is ALSA's file plugin, which holds back about the device's
// buffer: a drop lets it out at once instead of discarding it, and the tail
// of a sound that ends comes out only when the next one starts. A real card
// drops at once and plays the tail. TAMBRO_TEST_CARD_HOLD_MS says how much
// the card holds; the checks of time allow for it, and before each sound
// whose onset is measured the card is given a silence to hold instead.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "tambro.h"
#include "tambro_test/continuity.h"
#include "tambro_test/level.h"
#include "tambro_test/pitch.h"
#include "tambro_test/recorder.h"

namespace {

using namespace std::chrono_literals;
using tambro::test::Audio;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

const std::filesystem::path fixtures = TAMBRO_FIXTURES;
constexpr double sound_dbfs = -40;    // above this is the fixture's tone
constexpr double silence_dbfs = -60;  // below this is silence
constexpr double tone_rms_dbfs = -9.03;

const Clock::duration card_hold = std::chrono::milliseconds(
    std::getenv("TAMBRO_TEST_CARD_HOLD_MS") != nullptr ? std::atoi(std::getenv("TAMBRO_TEST_CARD_HOLD_MS")) : 0);

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        threads_before_ = threads_in_process();
        ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    }
    void TearDown() override {
        TAMBRO_Free();
        EXPECT_EQ(threads_settled_at(threads_before_), threads_before_) << "TAMBRO_Free left a thread behind";
    }

    static std::int32_t load(const std::string &file, std::int32_t streamed = 1) {
        const std::int32_t handle = TAMBRO_Sample_LoadFile((fixtures / file).c_str(), streamed, 0);
        EXPECT_GT(handle, 0) << file;
        return handle;
    }

    // Plays and returns `length` of what was heard from `skip` after the
    // sound's onset; an empty block when nothing was heard within a second.
    Audio play_and_hear(std::int32_t handle, Clock::duration skip, Clock::duration length, std::int32_t start_ms = 0,
                        std::int32_t gain_db = 0) {
        // A sound played at the lowest gain is silence, first, so that the
        // onset is this sound's. Play returns at once, and the output's
        // thread drops the last sound afterwards, on its own time (tens of
        // ms under an emulator); a card lets out what it held of it at the
        // pace it plays, within its hold. After that it holds only the
        // silence, and the next Play lets out only that.
        EXPECT_EQ(TAMBRO_Sample_Play(load("onset-44100-stereo.mp3"), 0, TAMBRO_MIN_GAIN_DB, 1), TAMBRO_OK);
        std::this_thread::sleep_for(100ms + card_hold);
        const Clock::time_point asked = Clock::now();
        EXPECT_EQ(TAMBRO_Sample_Play(handle, start_ms, gain_db, 1), TAMBRO_OK);
        const auto onset = recorder_.wait_for_onset(asked, gain_db + sound_dbfs, 1s);
        if (!onset) return {};
        const Clock::time_point from = *onset + skip;
        recorder_.wait_until(from + length);
        return recorder_.audio(from, from + length);
    }

    Recorder recorder_;
    long threads_before_ = 0;
};

TEST_F(Playback, EveryRateAndChannelCountIsHeardAtItsPitchAndLevel) {
    struct Case {
        const char *file;
        double left_hz, right_hz;  // a mono file is heard on both sides
    };
    const Case cases[] = {
        {"sine-44100-stereo-cbr.mp3", 440, 660},  {"sine-44100-mono-vbr.mp3", 440, 440},
        {"sine-48000-stereo-vbr.mp3", 440, 660},  {"sine-32000-mono-cbr.mp3", 440, 440},
        {"sine-22050-stereo-cbr.mp3", 440, 660},  {"sine-24000-mono-abr.mp3", 440, 440},
        {"sine-16000-stereo-abr.mp3", 440, 660},  {"sine-11025-stereo-cbr.mp3", 440, 660},
        {"sine-12000-mono-abr.mp3", 440, 440},    {"sine-8000-stereo-abr.mp3", 440, 660},
        {"sine-44100-dual-cbr.mp3", 440, 660},    {"sine-44100-stereo-layer2.mp2", 440, 660},
        {"sine-22050-mono-layer2.mp2", 440, 440}, {"tag-id3v2-ape-id3v1.mp3", 440, 660},
    };
    for (const Case &c : cases) {
        // Well inside the one-second tone, clear of its ends and of the seam.
        const Audio heard = play_and_hear(load(c.file), 100ms, 500ms);
        ASSERT_GT(heard.frames(), 0u) << c.file << ": nothing heard";
        const std::vector<double> pitch = tambro::test::frequencies_hz(heard);
        const std::vector<double> level = tambro::test::rms_dbfs(heard);
        EXPECT_NEAR(pitch[0], c.left_hz, c.left_hz * 0.005) << c.file << " left";
        EXPECT_NEAR(pitch[1], c.right_hz, c.right_hz * 0.005) << c.file << " right";
        EXPECT_NEAR(level[0], tone_rms_dbfs, 0.5) << c.file << " left";
        EXPECT_NEAR(level[1], tone_rms_dbfs, 0.5) << c.file << " right";
    }
}

// Three seams of a one-second loop, streamed and preloaded: the tone runs
// on with no dip (a gap) and no spike of its residual (a click). Heard
// through the server, the seams measure a residual of about 0.0005 of the
// tone's amplitude; a single sample lost or doubled reads 0.04 and more.
// The same loop with 64 KiB of zeros after its last frame, as an editor or
// a download leaves them, loops the same: the junk ends a pass, not the
// sound.
TEST_F(Playback, ALoopRunsOnPastTheEndWithNoGapAndNoClick) {
    for (const char *file : {"loop-44100-stereo.mp3", "loop-zeros-end-64k.mp3"}) {
        for (const std::int32_t streamed : {1, 0}) {
            const Audio heard = play_and_hear(load(file, streamed), 200ms, 3300ms);
            ASSERT_GT(heard.frames(), 0u) << file << ": nothing heard";
            for (unsigned channel = 0; channel < 2; ++channel) {
                const std::vector<float> side = heard.channel(channel);
                const tambro::test::SineContinuity c = tambro::test::check_sine(side, heard.rate);
                const std::string where = file + std::string(streamed ? ", streamed, " : ", preloaded, ") +
                                          std::string(channel ? "right" : "left");
                EXPECT_NEAR(c.frequency_hz, channel ? 735 : 441, 2) << where;
                EXPECT_GT(c.lowest_envelope, 0.97) << where << ": a gap at frame " << c.lowest_envelope_frame;
                EXPECT_LT(c.highest_envelope, 1.03) << where << ": a bump at frame " << c.highest_envelope_frame;
                EXPECT_LT(c.worst_residual, 0.02) << where << ": a click at frame " << c.worst_residual_frame
                                                  << " (typical " << c.typical_residual << ")";
            }
        }
    }
}

TEST_F(Playback, SilenceFollowsFreeAtOnce) {
    ASSERT_GT(play_and_hear(load("sine-44100-stereo-cbr.mp3"), 300ms, 100ms).frames(), 0u);
    const Clock::time_point freed = Clock::now();
    ASSERT_EQ(TAMBRO_Free(), TAMBRO_OK);
    recorder_.wait_until(freed + 500ms + card_hold);
    const auto last = recorder_.last_above(silence_dbfs);
    ASSERT_TRUE(last);
    // Queued sound dropped, not played out: the server's queue holds seconds.
    EXPECT_LT(*last - freed, 60ms + card_hold);
}

TEST_F(Playback, GainMakesItQuieterByThatMuch) {
    const Audio heard = play_and_hear(load("sine-44100-stereo-cbr.mp3"), 100ms, 500ms, 0, -20);
    ASSERT_GT(heard.frames(), 0u);
    for (const double level : tambro::test::rms_dbfs(heard)) EXPECT_NEAR(level, tone_rms_dbfs - 20, 0.5);
}

// steps-44100-stereo.mp3 holds 0.5 s each of 330, 440, 550 and 660 Hz on the
// left: the first pitch heard tells where playback began.
TEST_F(Playback, PlaybackStartsWhereAsked) {
    struct Case {
        std::int32_t start_ms;
        double left_hz;
    };
    const Case cases[] = {{0, 330}, {1000, 550}, {1600, 660}, {2000, 330} /* the end: the next repeat */};
    for (const std::int32_t streamed : {1, 0}) {
        const std::int32_t steps = load("steps-44100-stereo.mp3", streamed);
        for (const Case &c : cases) {
            const Audio heard = play_and_hear(steps, 20ms, 200ms, c.start_ms);
            ASSERT_GT(heard.frames(), 0u) << "start " << c.start_ms;
            EXPECT_NEAR(tambro::test::frequencies_hz(heard)[0], c.left_hz, c.left_hz * 0.01)
                << "start " << c.start_ms << (streamed ? " streamed" : " preloaded");
        }
    }
}

TEST_F(Playback, APlayReplacesTheSoundPlaying) {
    ASSERT_GT(play_and_hear(load("sine-44100-stereo-cbr.mp3"), 100ms, 100ms).frames(), 0u);
    // The new sound starts 500 ms into a file that is silent for its first
    // half: whatever is heard from here on can only be the old one's.
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(TAMBRO_Sample_Play(load("onset-44100-stereo.mp3"), 0, 0, 0), TAMBRO_OK);
    recorder_.wait_until(asked + 400ms + card_hold / 2);
    const Audio between = recorder_.audio(asked + 60ms + card_hold, asked + 400ms + card_hold / 2);
    for (const double level : tambro::test::rms_dbfs(between)) EXPECT_LT(level, silence_dbfs);
}

TEST_F(Playback, ASoundWithoutLoopEndsOnItsOwn) {
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(TAMBRO_Sample_Play(load("sine-44100-stereo-cbr.mp3"), 0, 0, 0), TAMBRO_OK);
    const auto onset = recorder_.wait_for_onset(asked, sound_dbfs, 1s);
    ASSERT_TRUE(onset);
    recorder_.wait_until(*onset + 1500ms);
    const auto last = recorder_.last_above(silence_dbfs);
    ASSERT_TRUE(last);
    const double held = std::chrono::duration<double>(card_hold).count();
    EXPECT_NEAR(std::chrono::duration<double>(*last - *onset).count(), 1.0 - held / 2, 0.05 + held / 2)
        << "a one-second sound";
}

}  // namespace
