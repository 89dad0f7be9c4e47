// What the output plays when the library plays: the right pitch and level
// at every rate and channel count, a loop with no gap or click at its seam,
// the start and gain asked for, one sound replacing another, and silence
// soon after TAMBRO_Free. CTest runs it twice: through the private sound
// server, and through ALSA with no server, on a card of the test's own (see
// fifo-alsa.conf.in). The cases of what the output does (a start, a stop,
// a sound's end, its stream kept or replaced) run also on a PipeWire of the
// test's own reached natively (tests/sound/own_server.h), in the first run
// only: its daemon found in the runtime folder with no PULSE_SERVER, its
// monitor heard through its PulseAudio service.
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
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "own_server.h"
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

// Where the output goes: where the environment points (the tests' server,
// or the card), or a PipeWire of the test's own, natively.
enum class Where { environment, pipewire_native };

const OwnServer pipewire("playback-pw", ServerKind::pipewire);
bool pipewire_running = false;

// The variables that point the library at a server, as they were.
class SavedEnvironment {
public:
    SavedEnvironment() {
        for (const char *name : names)
            if (const char *value = std::getenv(name)) saved_.emplace_back(name, value);
    }
    ~SavedEnvironment() {
        for (const char *name : names) ::unsetenv(name);
        for (const auto &[name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    static constexpr const char *names[] = {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
                                            "XDG_RUNTIME_DIR"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Our streams on the PipeWire that came natively (no PulseAudio client made
// them), as its PulseAudio service lists them: index, and whether it runs.
struct NativeStream {
    int index = -1;
    bool corked = false;
};

std::vector<NativeStream> native_streams() {
    std::string text;
    if (FILE *pipe = ::popen(pipewire.with_env("pactl list sink-inputs").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
        ::pclose(pipe);
    }
    std::vector<std::string> blocks;  // one a stream
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Sink Input #", 0) == 0) blocks.emplace_back();
        if (!blocks.empty()) blocks.back() += line + "\n";
    }
    const std::string ours = std::string("application.name = \"") + program_invocation_short_name + "\"";
    std::vector<NativeStream> found;
    for (const std::string &block : blocks)
        if (block.find(ours) != std::string::npos && block.find("client.api = ") == std::string::npos)
            found.push_back({std::stoi(block.substr(12)), block.find("Corked: yes") != std::string::npos});
    return found;
}

class Playback : public ::testing::Test {
protected:
    void SetUp() override {
        if (where() == Where::pipewire_native) {
            if (!pipewire_running) {
                pipewire.run("start");
                pipewire_running = true;
            }
            for (const char *name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) ::unsetenv(name);
            ::setenv("XDG_RUNTIME_DIR", pipewire.runtime().c_str(), 1);
            recorder_ = std::make_unique<Recorder>(nullptr, pipewire.address().c_str());
        } else {
            recorder_ = std::make_unique<Recorder>();
        }
        threads_before_ = threads_in_process();
        ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    }
    void TearDown() override {
        TAMBRO_Free();
        EXPECT_EQ(threads_settled_at(threads_before_), threads_before_) << "TAMBRO_Free left a thread behind";
    }

    virtual Where where() const { return Where::environment; }
    bool native() const { return where() == Where::pipewire_native; }

    // Once a sound has been heard: natively, it came by the native output.
    void check_native() {
        if (!native() || checked_native_) return;
        checked_native_ = true;
        EXPECT_FALSE(native_streams().empty()) << "not PipeWire's native output";
    }

    static std::int32_t load(const std::string &file, std::int32_t streamed = 1) {
        const std::int32_t handle = TAMBRO_Sample_LoadFile((fixtures / file).c_str(), streamed, 0);
        EXPECT_GT(handle, 0) << file;
        return handle;
    }

    // Plays and returns `length` of what was heard from `skip` after the
    // sound's onset; an empty block when nothing was heard within a second.
    // `hush_first` false: the sound follows what played before at once.
    Audio play_and_hear(std::int32_t handle, Clock::duration skip, Clock::duration length, std::int32_t start_ms = 0,
                        std::int32_t gain_db = 0, std::int32_t loop = 1, bool hush_first = true) {
        // A sound played at the lowest gain is silence, first, so that the
        // onset is this sound's. Play returns at once, and the output's
        // thread drops the last sound afterwards, on its own time (tens of
        // ms under an emulator); a card lets out what it held of it at the
        // pace it plays, within its hold. After that it holds only the
        // silence, and the next Play lets out only that.
        if (hush_first) {
            EXPECT_EQ(TAMBRO_Sample_Play(load("onset-44100-stereo.mp3"), 0, TAMBRO_MIN_GAIN_DB, 1), TAMBRO_OK);
            std::this_thread::sleep_for(100ms + card_hold);
        }
        const Clock::time_point asked = Clock::now();
        EXPECT_EQ(TAMBRO_Sample_Play(handle, start_ms, gain_db, loop), TAMBRO_OK);
        const auto onset = recorder_->wait_for_onset(asked, gain_db + sound_dbfs, 1s);
        if (!onset) return {};
        onset_ = *onset;
        start_ = *onset - asked;
        check_native();
        const Clock::time_point from = *onset + skip;
        recorder_->wait_until(from + length);
        return recorder_->audio(from, from + length);
    }

    SavedEnvironment environment_;
    std::unique_ptr<Recorder> recorder_;
    long threads_before_ = 0;
    bool checked_native_ = false;
    Clock::time_point onset_;  // the last play_and_hear's sound's
    Clock::duration start_{};  // from its Play to its onset
};

// The cases of what the output does, on each server kind.
class Output : public Playback, public ::testing::WithParamInterface<Where> {
protected:
    Where where() const override { return GetParam(); }
    static void TearDownTestSuite() {
        if (!pipewire_running) return;
        pipewire.run("stop");
        pipewire.remove();
        pipewire_running = false;
    }
    const char *server() const { return native() ? "PipeWire natively" : "the environment's output"; }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
TEST_P(Output, ALoopRunsOnPastTheEndWithNoGapAndNoClick) {
#if defined(__SANITIZE_THREAD__)
    // The test's graph runs cycles of about 10 ms, which its keeper asks
    // for. On a machine loaded with tests that ThreadSanitizer slows several
    // times, some of those cycles are missed and the sink plays them as
    // silence. The hand-offs between the threads, which are what this build
    // checks, are exercised by the other cases.
    if (native()) GTEST_SKIP() << "a graph's 10 ms cycles under ThreadSanitizer";
#endif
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

TEST_P(Output, SilenceFollowsFreeAtOnce) {
    ASSERT_GT(play_and_hear(load("sine-44100-stereo-cbr.mp3"), 300ms, 100ms).frames(), 0u);
    const Clock::time_point freed = Clock::now();
    ASSERT_EQ(TAMBRO_Free(), TAMBRO_OK);
    recorder_->wait_until(freed + 500ms + card_hold);
    const auto last = recorder_->last_above(silence_dbfs);
    ASSERT_TRUE(last);
    std::printf("%s: Play to sound %.0f ms, Free to silence %.0f ms\n", server(), ms(start_), ms(*last - freed));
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

TEST_P(Output, APlayReplacesTheSoundPlaying) {
    ASSERT_GT(play_and_hear(load("sine-44100-stereo-cbr.mp3"), 100ms, 100ms).frames(), 0u);
    // The new sound starts 500 ms into a file that is silent for its first
    // half: whatever is heard from here on can only be the old one's.
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(TAMBRO_Sample_Play(load("onset-44100-stereo.mp3"), 0, 0, 0), TAMBRO_OK);
    recorder_->wait_until(asked + 400ms + card_hold / 2);
    const auto last = recorder_->last_above(silence_dbfs);
    if (last) std::printf("%s: Play to the old sound's silence %.0f ms\n", server(), ms(*last - asked));
    const Audio between = recorder_->audio(asked + 60ms + card_hold, asked + 400ms + card_hold / 2);
    for (const double level : tambro::test::rms_dbfs(between)) EXPECT_LT(level, silence_dbfs);
}

// One-second sounds played once, one after another: each starts soon, is
// heard to its very end and nothing after it. Natively the stream is then
// kept, idle, and the next sound of its format takes it up, while one of
// another rate and channel count opens a stream of its own.
TEST_P(Output, ASoundWithoutLoopEndsOnItsOwn) {
    struct Case {
        const char *file;
        bool new_stream;  // natively
    };
    const Case cases[] = {
        {"sine-44100-stereo-cbr.mp3", true},
        {"sine-44100-stereo-cbr.mp3", false},  // again, on the stream kept
        {"sine-22050-mono-vbr.mp3", true},
    };
    const double held = std::chrono::duration<double>(card_hold).count();
    int stream = -1;
    for (const Case &c : cases) {
        // The card must be given a silence to hold (see the top); elsewhere
        // the sound follows the last one's end, on the stream it left.
        const Audio heard = play_and_hear(load(c.file), 0ms, 1500ms, 0, 0, 0, card_hold > 0ms);
        ASSERT_GT(heard.frames(), 0u) << c.file << ": nothing heard";
        const auto last = recorder_->last_above(silence_dbfs);
        ASSERT_TRUE(last);
        const double length = std::chrono::duration<double>(*last - onset_).count();
        std::printf("%s, %s: Play to sound %.0f ms, heard for %.3f s\n", server(), c.file, ms(start_), length);
        EXPECT_LT(start_, 250ms + card_hold) << c.file << ": slow to start";
        // Its tail cut, or something after it, shows here.
        EXPECT_NEAR(length, 1.0 - held / 2, 0.05 + held / 2) << c.file << ": a one-second sound";
        if (!native()) continue;
        const std::vector<NativeStream> streams = native_streams();
        ASSERT_EQ(streams.size(), 1u) << c.file << ": not one stream of ours";
        EXPECT_TRUE(streams[0].corked) << c.file << ": its stream still runs after its end";
        if (stream >= 0) {
            EXPECT_EQ(streams[0].index != stream, c.new_stream)
                << c.file << (c.new_stream ? ": the stream of another format kept" : ": the stream kept not taken up");
        }
        stream = streams[0].index;
    }
}

const Where wheres[] = {
    Where::environment,
#ifdef TAMBRO_TEST_PIPEWIRE
    Where::pipewire_native,
#endif
};

std::string where_name(const ::testing::TestParamInfo<Where> &where) {
    return where.param == Where::environment ? "environment" : "pipewire_native";
}

INSTANTIATE_TEST_SUITE_P(Servers, Output, ::testing::ValuesIn(wheres), where_name);

}  // namespace
