// The library converts a sound to its sink's rate itself: a loop at
// 44.1 kHz keeps its pitch and its seams on a sink at 48 kHz (converted
// here), on one at 44.1 kHz (nothing converted), and across a move between
// the two, where the stream keeps its rate and the server converts; and a
// stream lost while it converts comes back where it was heard, counted in
// the sound's frames. Heard on a private server of the test's own with
// both sinks, each with its own recorder; the stream's rate says which of
// the two converted.
#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "own_server.h"
#include "tambro.h"
#include "tambro_test/audio.h"
#include "tambro_test/continuity.h"
#include "tambro_test/presence.h"
#include "tambro_test/recorder.h"
#include "tambro_test/steps.h"

namespace {

using namespace std::chrono_literals;
using tambro::test::Audio;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

const OwnServer own_server("resampling");
const std::string loop = std::string(TAMBRO_FIXTURES) + "/loop-44100-stereo.mp3";  // 441 Hz left, 735 Hz right
// 2 s: 0.5 s of each of these on the left; the pitch tells the place.
const std::string steps = std::string(TAMBRO_FIXTURES) + "/steps-44100-stereo.mp3";
constexpr std::array<double, 4> step_hz{330, 440, 550, 660};
constexpr double step_seconds = 0.5;
constexpr double sound_dbfs = -40;

struct Sink {
    const char *name;
    const char *rate;  // as `pactl` writes it in a stream's sample format
};
const Sink at_48k{"out", "48000Hz"};
const Sink at_44k{"other", "44100Hz"};

class Resampling : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("TAMBRO_OTHER_SINK_RATE", "44100", 1);
        own_server.run("start");
        ::setenv("PULSE_SERVER", own_server.address().c_str(), 1);
        ::setenv("PULSE_COOKIE", own_server.cookie().c_str(), 1);
    }
    static void TearDownTestSuite() {
        own_server.run("stop");
        own_server.remove();
    }
    void TearDown() override { TAMBRO_Free(); }

    Recorder &recorder(const Sink &sink) { return std::string(sink.name) == at_48k.name ? out_ : other_; }

    // Plays the loop from its start on `sink`; the onset heard there. The
    // sink is named as a user names it, not made the default, which would
    // move the keeper streams too.
    std::optional<Clock::time_point> play(const Sink &sink, const std::string &file = loop) {
        ::setenv("PULSE_SINK", sink.name, 1);
        EXPECT_EQ(TAMBRO_Init(0), TAMBRO_OK);
        ::unsetenv("PULSE_SINK");
        const std::int32_t sample = TAMBRO_Sample_LoadFile(file.c_str(), 1, 0);
        EXPECT_GT(sample, 0);
        const Clock::time_point asked = Clock::now();
        EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
        return recorder(sink).wait_for_onset(asked, sound_dbfs, 1s);
    }

    // Our stream moved to `sink`; the onset heard there.
    std::optional<Clock::time_point> move(const Sink &sink) {
        const std::optional<OwnServer::SinkInput> ours = own_server.our_stream();
        EXPECT_TRUE(ours) << "no stream to move";
        if (!ours) return std::nullopt;
        const Clock::time_point asked = Clock::now();
        own_server.output_of("pactl move-sink-input " + std::to_string(ours->index) + " " + sink.name);
        return recorder(sink).wait_for_onset(asked, sound_dbfs, 1s);
    }

    // Three seams of the loop as `sink` plays them from `onset` on: heard
    // at their pitch, with no gap and no click (as in playback_test), from
    // a stream at `stream_rate`.
    void judge(const Sink &sink, std::optional<Clock::time_point> onset, const char *stream_rate,
               const std::string &where) {
        ASSERT_TRUE(onset) << where << ": nothing heard on " << sink.name;
        const std::optional<OwnServer::SinkInput> ours = own_server.our_stream();
        ASSERT_TRUE(ours) << where;
        EXPECT_NE(ours->format.find(stream_rate), std::string::npos) << where << ": the stream is " << ours->format;
        Recorder &heard_by = recorder(sink);
        const Clock::time_point from = *onset + 200ms;
        heard_by.wait_until(from + 3300ms);
        const Audio heard = heard_by.audio(from, from + 3300ms);
        ASSERT_GT(heard.frames(), 0u) << where;
        for (unsigned channel = 0; channel < 2; ++channel) {
            const std::vector<float> side = heard.channel(channel);
            const tambro::test::SineContinuity c = tambro::test::check_sine(side, heard.rate);
            const std::string on = where + ", " + (channel ? "right" : "left");
            EXPECT_NEAR(c.frequency_hz, channel ? 735 : 441, 2) << on;
            EXPECT_GT(c.lowest_envelope, 0.97) << on << ": a gap at frame " << c.lowest_envelope_frame;
            EXPECT_LT(c.highest_envelope, 1.03) << on << ": a bump at frame " << c.highest_envelope_frame;
            EXPECT_LT(c.worst_residual, 0.02)
                << on << ": a click at frame " << c.worst_residual_frame << " (typical " << c.typical_residual << ")";
        }
    }

    Recorder out_{"out.monitor"};
    Recorder other_{"other.monitor"};
};

// What a mixer does to a stream it ends (pactl cannot): the server kills
// sink input `index`. False when it could not be asked.
bool kill_sink_input(std::uint32_t index) {
    pa_mainloop *mainloop = pa_mainloop_new();
    pa_context *context = pa_context_new(pa_mainloop_get_api(mainloop), "tambro-test");
    bool killed = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
        while ((state = pa_context_get_state(context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
            pa_mainloop_iterate(mainloop, 1, nullptr);
        if (state == PA_CONTEXT_READY) {
            const auto done = [](pa_context *, int success, void *result) { *static_cast<bool *>(result) = success; };
            pa_operation *operation = pa_context_kill_sink_input(context, index, done, &killed);
            while (operation != nullptr && pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
                pa_mainloop_iterate(mainloop, 1, nullptr);
            if (operation != nullptr) pa_operation_unref(operation);
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(mainloop);
    return killed;
}

// The place in the steps' loop (0 to 2 s) at the first change of step heard
// in `audio` at or after `from` (the last one before `to`, when `last`),
// moved back to frame `at`; nothing when no change of step is heard there.
std::optional<double> place(const Audio &audio, std::size_t from, std::size_t to, std::size_t at, bool last) {
    const std::vector<float> left = audio.slice(from, to - from).channel(0);
    const std::vector<tambro::test::Step> found = tambro::test::steps_in(left, audio.rate, step_hz);
    std::optional<double> place;
    for (std::size_t i = 1; i < found.size(); ++i) {
        if (found[i].index != (found[i - 1].index + 1) % 4) continue;
        place = found[i].index * step_seconds -
                (static_cast<double>(from + found[i].first) - static_cast<double>(at)) / audio.rate;
        if (!last) break;
    }
    return place;
}

TEST_F(Resampling, TheLoopKeepsItsPitchAndSeamsAtEitherRateOfSink) {
    for (const Sink &sink : {at_48k, at_44k}) {
        judge(sink, play(sink), sink.rate, std::string("opened on ") + sink.name);
        TAMBRO_Free();
    }
}

TEST_F(Resampling, TheLoopKeepsItsPitchAndSeamsAcrossAMoveBetweenRates) {
    judge(at_48k, play(at_48k), at_48k.rate, "before the move");
    judge(at_44k, move(at_44k), at_48k.rate, "moved to 44.1 kHz");
    judge(at_48k, move(at_48k), at_48k.rate, "moved back");
}

// Killed 3.3 s in, after the server has told what it played while the
// stream ran full: the server counts in the stream's frames, at 48 kHz,
// and the resampler holds some of the sound's. Measured here: within a
// millisecond; the server's count taken for the sound's repeats 176 ms,
// the resampler's left out skips 57 ms.
TEST_F(Resampling, AStreamLostWhileItConvertsComesBackWhereItWasHeard) {
    const std::optional<Clock::time_point> onset = play(at_48k, steps);
    ASSERT_TRUE(onset);
    std::this_thread::sleep_until(*onset + 3300ms);
    const std::optional<OwnServer::SinkInput> ours = own_server.our_stream();
    ASSERT_TRUE(ours);
    EXPECT_NE(ours->format.find(at_48k.rate), std::string::npos) << ours->format;
    const Clock::time_point lost = Clock::now();
    ASSERT_TRUE(kill_sink_input(static_cast<std::uint32_t>(ours->index)));
    std::optional<OwnServer::SinkInput> reopened;
    for (int i = 0; i < 100 && (!reopened || reopened->index == ours->index); ++i) {
        std::this_thread::sleep_for(20ms);
        reopened = own_server.our_stream();
    }
    ASSERT_TRUE(reopened && reopened->index != ours->index) << "no new stream";
    out_.wait_until(Clock::now() + 1500ms);

    // The gap: the first silence of 50 ms or more after the loss.
    const Audio heard = out_.audio();
    std::size_t gap = out_.first_frame_after(lost - 50ms);
    std::optional<std::size_t> again;
    while ((again = tambro::test::first_frame_above(heard, sound_dbfs, gap + 1)) && *again - gap < heard.rate / 20)
        gap = *again;
    ASSERT_TRUE(again) << "the sound did not come back";
    // And plays on from there: a gap in its first second (the new stream
    // run dry while its first request is decoded) would also read below as
    // a repeat.
    std::size_t longest_gap = 0;
    for (std::size_t at = *again; at < *again + heard.rate;) {
        const std::optional<std::size_t> next = tambro::test::first_frame_above(heard, sound_dbfs, at + 1);
        const std::size_t to = next ? *next : heard.frames();
        longest_gap = std::max(longest_gap, to - at - 1);
        if (!next) break;
        at = to;
    }
    EXPECT_LT(longest_gap, heard.rate / 100) << "a gap of " << longest_gap << " frames after it came back";
    const std::optional<double> last_heard = place(heard, out_.first_frame_after(*onset), gap, gap, true);
    const std::optional<double> heard_again = place(heard, *again, *again + heard.rate, *again, false);
    ASSERT_TRUE(last_heard && heard_again) << "no change of step heard";
    // Within the loop of 2 s: positive where it skipped ahead.
    const double error = std::remainder(*heard_again - *last_heard, 4 * step_seconds);
    std::printf("lost %.3f s into the loop, heard again %.3f s in\n", *last_heard, *heard_again);
    EXPECT_GT(error, -0.04) << "repeated";
    EXPECT_LT(error, 0.04) << "skipped ahead";
}

}  // namespace
