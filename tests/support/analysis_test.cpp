// The analysis helpers on synthesized sound, where the right answer is known.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tambro_test/audio.h"
#include "tambro_test/continuity.h"
#include "tambro_test/level.h"
#include "tambro_test/pitch.h"
#include "tambro_test/presence.h"
#include "tambro_test/steps.h"

namespace {

using namespace tambro::test;

// Checks each analysis helper against sound whose level, frequency, breaks and step lengths follow
// from how it was made. The tests share no mutable state and can run in any order; most walk a
// table of cases, with SCOPED_TRACE naming the failing row. Samples come mainly from sine(), are
// spoiled in place by noise, rounding, cuts or gain, and then go to the helper under test.
// Tolerances come from the signal, so changing a rate, length or amplitude can mean working out
// the expected numbers again.
constexpr double silent = -std::numeric_limits<double>::infinity();

// White noise at `dbfs` RMS and a constant offset, added to every sample.
void add_noise(std::vector<float> &samples, double dbfs, double dc = 0, unsigned seed = 1) {
    // The fixed default seed repeats the same noise on each run, so a tight tolerance cannot fail
    // by chance now and then. With a mean of zero the deviation is the RMS: -40 dBFS gives 0.01.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, from_dbfs(dbfs));
    for (float &s : samples) s += static_cast<float>(noise(random) + dc);
}

TEST(Level, RmsPerChannelInDbfs) {
    struct Case {
        const char *what;
        Audio audio;
        std::vector<double> expected;
    };
    Audio dc{48000, 1, std::vector<float>(4800, 0.25f)};
    // A sine's RMS is its amplitude over the square root of 2: 0.5 gives 0.3536, or -9.031 dBFS. A
    // constant's RMS is its own magnitude, so 0.25 gives -12.041. A block without frames must
    // still yield one entry per channel.
    const Case cases[] = {
        {"sine at half scale", sine(48000, {440, 660}, 1.0, 0.5), {-9.031, -9.031}},
        {"full-scale sine", sine(44100, {1000}, 0.5, 1.0), {-3.010}},
        {"one side silent", sine(48000, {440, 0}, 1.0, 0.5), {-9.031, silent}},
        {"constant quarter scale", dc, {-12.041}},
        {"no frames", Audio{48000, 2, {}}, {silent, silent}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto levels = rms_dbfs(c.audio);
        ASSERT_EQ(levels.size(), c.expected.size());
        for (std::size_t i = 0; i < levels.size(); ++i) {
            // Infinity minus infinity is NaN, which no tolerance accepts, so silence has to be
            // compared for equality.
            if (std::isinf(c.expected[i])) {
                EXPECT_EQ(levels[i], c.expected[i]);
            } else {
                EXPECT_NEAR(levels[i], c.expected[i], 0.01);
            }
        }
    }
    EXPECT_NEAR(peak_dbfs(sine(48000, {440}, 1.0, 0.5).samples), -6.021, 0.01);
}

TEST(Pitch, EstimatesTheFrequencyOfASine) {
    struct Case {
        unsigned rate;
        double hz, seconds, noise_dbfs, dc, tolerance;  // tolerance relative
    };
    // The offsets stay below the amplitude of 0.5, so the sine still crosses zero. They shift each
    // rising crossing by the same part of a period, which leaves the spacing, and so the
    // frequency, as it was. The short noisy cases get more room because an error at either end is
    // spread over fewer periods: 440 Hz for 0.05 s is only 22.
    const Case cases[] = {
        {48000, 440, 1.0, silent, 0, 1e-4},  {48000, 660, 1.0, silent, 0, 1e-4}, {44100, 441, 1.0, silent, 0, 1e-4},
        {8000, 440, 1.0, silent, 0, 1e-4},   {48000, 50, 1.0, silent, 0, 1e-4},  {48000, 7000, 0.2, silent, 0, 1e-4},
        {11025, 3000, 0.5, silent, 0, 1e-4}, {48000, 440, 1.0, -40, 0.1, 1e-3},  {48000, 440, 0.05, -40, 0, 5e-3},
        {48000, 1000, 0.1, -30, -0.2, 5e-3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << " Hz for " << c.seconds << " s, noise "
                                        << c.noise_dbfs << " dBFS, offset " << c.dc);
        auto samples = sine(c.rate, {c.hz}, c.seconds, 0.5).samples;
        // A clean case skips the noise, since its level of -infinity means a deviation of 0 and
        // std::normal_distribution requires a positive one.
        if (!std::isinf(c.noise_dbfs) || c.dc != 0) add_noise(samples, c.noise_dbfs, c.dc);
        EXPECT_NEAR(frequency_hz(samples, c.rate), c.hz, c.hz * c.tolerance);
    }
}

TEST(Pitch, GivesEachChannelItsOwnAndZeroWithoutATone) {
    const auto stereo = frequencies_hz(sine(48000, {440, 660}, 0.5));
    ASSERT_EQ(stereo.size(), 2u);
    EXPECT_NEAR(stereo[0], 440, 0.05);
    EXPECT_NEAR(stereo[1], 660, 0.05);
    EXPECT_EQ(frequency_hz(std::vector<float>(4800, 0.0f), 48000), 0);
    EXPECT_EQ(frequency_hz(sine(48000, {10}, 0.05).samples, 48000), 0);  // half a period
}

// A defect made in a clean sine at frame `at`, spanning `length` frames, and
// the measures that must show it.
struct Defect {
    const char *what;
    // Sets how far past `at` a measure may point, not how many samples `make` touches. Cutting out
    // 64 samples leaves a single seam, hence 1; the fade changes 960 frames but is deepest at `at`
    // + 240, inside its 480.
    std::size_t length;
    std::function<void(std::vector<float> &, std::size_t at)> make;
    // When false, the test also demands that the residual stays under its limit. A false
    // `envelope` demands nothing.
    bool residual;  // shows as a spike of the residual
    bool envelope;  // shows as a dip or bump of the envelope
};

constexpr double residual_limit = 0.02;  // of the amplitude
constexpr double envelope_limit = 0.03;

// When check_sine finds no tone its measures stay 0, so this reports nothing while envelope_flags
// reports a dip. A passing residual therefore means little unless the frequency is checked too.
bool residual_flags(const SineContinuity &c) { return c.worst_residual > residual_limit; }
bool envelope_flags(const SineContinuity &c) {
    return c.lowest_envelope < 1 - envelope_limit || c.highest_envelope > 1 + envelope_limit;
}

TEST(Continuity, CleanSinesPass) {
    struct Case {
        unsigned rate;
        double hz;
        bool quantized;  // to 16 bits, with noise at -70 dBFS as a codec leaves
    };
    const Case cases[] = {
        {48000, 441, false}, {48000, 735, true}, {48000, 100, true},
        {44100, 440, true},  {8000, 440, true},  {48000, 5000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << " Hz");
        auto samples = sine(c.rate, {c.hz}, 1.0, 0.5).samples;
        if (c.quantized) {
            // Noise at -70 dBFS is 0.00032, or 0.0006 of the amplitude. The residual combines
            // three samples with weights of at most 1, 2 and 1, raising that to about 0.0015, far
            // below the limit of 0.02. Rounding comes last so that the final samples lie on the
            // 16-bit grid.
            add_noise(samples, -70);
            for (float &s : samples) s = std::round(s * 32768.0f) / 32768.0f;
        }
        const SineContinuity r = check_sine(samples, c.rate);
        EXPECT_NEAR(r.frequency_hz, c.hz, c.hz * 1e-4);
        EXPECT_NEAR(r.amplitude, 0.5, 0.005);
        EXPECT_FALSE(residual_flags(r)) << "worst residual " << r.worst_residual;
        EXPECT_FALSE(envelope_flags(r)) << r.lowest_envelope << " .. " << r.highest_envelope;
    }
}

TEST(Continuity, FindsClicksAndGapsWhereTheyAre) {
    const unsigned rate = 48000;
    const auto zero = [](std::vector<float> &x, std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count; ++i) x[i] = 0;
    };
    // The click adds 0.05 to an amplitude of 0.5, so the residual is about 0.1 at its neighbours
    // and 0.2 at the sample itself, ten times the limit. The cut removes 64 of the 108.8 samples
    // in a period, a phase jump of about 0.59 of a period.
    const Defect defects[] = {
        {"a click of one sample", 1, [](auto &x, std::size_t at) { x[at] += 0.05f; }, true, false},
        {"a gap of 1 ms", 48, [&](auto &x, std::size_t at) { zero(x, at, 48); }, true, true},
        {"a gap of 24 ms (a dropped buffer)", 1152, [&](auto &x, std::size_t at) { zero(x, at, 1152); }, true, true},
        {"64 samples missing", 1,
         [](auto &x, std::size_t at) {
             const auto begin = x.begin() + static_cast<std::ptrdiff_t>(at);
             x.erase(begin, begin + 64);
         },
         true, false},
        {"a gap faded out and in over 10 ms", 480,
         [](auto &x, std::size_t at) {
             for (std::size_t i = 0; i < 960; ++i) {
                 // Falls from 1 to 0 at i = 480 and rises again; squared, it is 0.25 at i = 240.
                 // The gain's slope changes by only about 2/480 = 0.004 a frame where the fade
                 // begins, which keeps the residual under 0.02.
                 const double down = std::abs(static_cast<double>(i) - 480.0) / 480.0;
                 x[at - 240 + i] *= static_cast<float>(down * down);
             }
         },
         false, true},
    };
    for (const Defect &d : defects) {
        SCOPED_TRACE(d.what);
        const std::size_t at = 30000;
        auto samples = sine(rate, {441}, 1.0, 0.5).samples;
        d.make(samples, at);
        const SineContinuity r = check_sine(samples, rate);
        // Where a measure shows the defect, it points at it.
        const double period = rate / 441.0;
        // The margin of two periods, about 218 frames, is needed because the envelope is averaged
        // over a period and looks a quarter period to either side, so its minimum need not fall
        // exactly on the defect.
        const auto near = [&](std::size_t frame) {
            return static_cast<double>(frame) > static_cast<double>(at) - 2 * period &&
                   static_cast<double>(frame) < static_cast<double>(at + d.length) + 2 * period;
        };
        if (d.residual) {
            EXPECT_TRUE(residual_flags(r)) << "worst residual " << r.worst_residual;
            EXPECT_TRUE(near(r.worst_residual_frame)) << r.worst_residual_frame;
        }
        EXPECT_GE(r.lowest_envelope, 0.0) << "a gap's envelope is printed, and read back, as never negative";
        if (d.envelope) {
            EXPECT_TRUE(envelope_flags(r)) << r.lowest_envelope << " .. " << r.highest_envelope;
            EXPECT_TRUE(near(r.lowest_envelope_frame)) << r.lowest_envelope_frame;
        }
        if (!d.residual) {
            EXPECT_FALSE(residual_flags(r)) << "worst residual " << r.worst_residual;
        }
    }
    // A lasting change of level is no click, but the envelope sees it.
    auto samples = sine(rate, {441}, 1.0, 0.5).samples;
    // The change comes after three quarters of the block, so the median amplitude is still the
    // original one. The quiet part then reads 0.891 and the loud part 1.0; a change before the
    // middle would make the quiet level the reference.
    for (std::size_t i = 36000; i < samples.size(); ++i) samples[i] *= static_cast<float>(from_dbfs(-1));
    const SineContinuity r = check_sine(samples, rate);
    EXPECT_NEAR(r.lowest_envelope, from_dbfs(-1), 0.01);
    EXPECT_NEAR(r.highest_envelope, 1.0, 0.01);
}

TEST(Presence, FindsFirstAndLastSoundAboveALevel) {
    struct Spike {
        std::size_t frame;
        unsigned channel;
        float value;
    };
    struct Case {
        const char *what;
        std::vector<Spike> spikes;
        double level;
        std::size_t from;
        std::optional<std::size_t> first, last;
    };
    // -60 dBFS is a magnitude of 0.001, so 0.0005 is passed over and 0.01 is found. Starting at 51
    // skips the spike at frame 50, but only for the first-frame search, as the last-frame search
    // takes no start.
    const Case cases[] = {
        {"silence", {}, -60, 0, std::nullopt, std::nullopt},
        {"one loud frame", {{100, 0, 0.5f}}, -60, 0, 100, 100},
        {"negative counts as loud", {{100, 1, -0.5f}}, -60, 0, 100, 100},
        {"below the level is silence", {{100, 0, 0.0005f}, {200, 1, 0.01f}}, -60, 0, 200, 200},
        {"either channel", {{50, 1, 0.1f}, {300, 0, 0.1f}}, -40, 0, 50, 300},
        {"searching on from a frame", {{50, 0, 0.1f}, {300, 1, 0.1f}}, -40, 51, 300, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Audio audio{48000, 2, std::vector<float>(2 * 1000, 0.0f)};
        for (const Spike &s : c.spikes) audio.samples[s.frame * 2 + s.channel] = s.value;
        EXPECT_EQ(first_frame_above(audio, c.level, c.from), c.first);
        EXPECT_EQ(last_frame_above(audio, c.level), c.last);
    }
}

// Steps of 0.5 s, each a tone from phase 0, with what a lost output does to
// them: a piece skipped, a piece heard twice, a phase jump in place.
TEST(Steps, TellEachStepsLengthToAboutAPeriod) {
    const std::vector<double> pitches{330, 440, 550, 660};
    constexpr unsigned rate = 44100;
    struct Piece {
        int step;
        double seconds;
    };
    struct Case {
        const char *what;
        std::vector<Piece> pieces;
        std::vector<double> lengths;  // of the whole steps, the first and last left out
    };
    // At 440 Hz, 0.25 s and 0.3 s hold 110 and 132 whole periods, so those joins run on smoothly
    // and only the length gives them away: 0.25 + 0.15 = 0.4 and 0.3 + 0.3 = 0.6. The 0.2037 s
    // piece holds about 89.6 periods, so its join breaks the phase while the total stays 0.5.
    const Case cases[] = {
        {"continuous", {{0, 0.5}, {1, 0.5}, {2, 0.5}, {3, 0.5}, {0, 0.2}}, {0.5, 0.5, 0.5}},
        {"100 ms skipped", {{0, 0.5}, {1, 0.25}, {1, 0.15}, {2, 0.5}, {3, 0.2}}, {0.4, 0.5}},
        {"100 ms heard twice", {{0, 0.5}, {1, 0.3}, {1, 0.3}, {2, 0.5}, {3, 0.2}}, {0.6, 0.5}},
        {"broken in place", {{0, 0.5}, {1, 0.2037}, {1, 0.2963}, {2, 0.5}, {3, 0.2}}, {0.5, 0.5}},
        {"a step missing", {{0, 0.5}, {2, 0.5}, {3, 0.5}, {0, 0.2}}, {0.5, 0.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> left;
        std::vector<int> expected_order;
        for (const Piece &p : c.pieces) {
            const std::vector<float> tone = sine(rate, {pitches[static_cast<std::size_t>(p.step)]}, p.seconds).samples;
            left.insert(left.end(), tone.begin(), tone.end());
            // Only neighbouring pieces of one step merge, so a return to step 0 at the end counts
            // as a new step.
            if (expected_order.empty() || expected_order.back() != p.step) expected_order.push_back(p.step);
        }
        const std::vector<Step> steps = steps_in(left, rate, pitches);
        std::vector<int> order;
        for (const Step &step : steps) order.push_back(step.index);
        EXPECT_EQ(order, expected_order);
        // Stops the test here on a wrong count, since the loop below indexes steps[i + 1],
        // skipping the first step. The 4 ms allowed there is a little over one period of the
        // lowest pitch, 330 Hz, at 3.03 ms.
        ASSERT_EQ(steps.size(), c.lengths.size() + 2);
        for (std::size_t i = 0; i < c.lengths.size(); ++i)
            EXPECT_NEAR(static_cast<double>(steps[i + 1].frames) / rate, c.lengths[i], 0.004) << "step " << i + 1;
    }
}

TEST(Audio, SlicesAndSplitsChannels) {
    const Audio audio{48000, 2, {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}};
    EXPECT_EQ(audio.channel(1), (std::vector<float>{-0.1f, -0.2f, -0.3f}));
    // Five frames are asked for but only two remain after the first, so the slice is cut short.
    // Starting at frame 3, the very end, gives an empty block.
    EXPECT_EQ(audio.slice(1, 5).samples, (std::vector<float>{0.2f, -0.2f, 0.3f, -0.3f}));
    EXPECT_TRUE(audio.slice(3, 1).samples.empty());
    EXPECT_EQ(sine(48000, {440}, 0.25).frames(), 12000u);
    EXPECT_EQ(sine(48000, {440}, 0.25).frame_at(0.1), 4800u);
}

}  // namespace
