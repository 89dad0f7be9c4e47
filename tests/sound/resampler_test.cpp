// The resampler offline: the pitch and the length of a sound converted at
// each pair of rates, its tail given out at the sound's end, and a sound
// rewound by what it held going on in phase, as after a lost stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "outputs/resampler.h"
#include "tambro_test/audio.h"
#include "tambro_test/pitch.h"

namespace {

using tambro::Resampler;

constexpr double pi = 3.14159265358979323846;
constexpr double amplitude = 0.5;

// A sound of `frames` frames of a sine per channel, pulled as a Source is:
// fewer than asked at its end, and a rewind that takes it back.
class Tone {
public:
    Tone(long rate, std::size_t channels, std::size_t frames)
        : rate_(static_cast<double>(rate)), channels_(channels), frames_(frames) {}

    std::size_t pull(std::int16_t *pcm, std::size_t frames) {
        ++pulls_;
        if (ended_) ++pulls_after_end_;
        const std::size_t got = std::min(frames, frames_ - at_);
        for (std::size_t i = 0; i < got; ++i) {
            for (std::size_t c = 0; c < channels_; ++c) {
                pcm[i * channels_ + c] =
                    static_cast<std::int16_t>(std::lround(32767 * value(c, static_cast<double>(at_ + i) / rate_)));
            }
        }
        at_ += got;
        if (got < frames) ended_ = true;
        return got;
    }
    void rewind(std::size_t frames) {
        at_ -= frames;
        ended_ = false;
    }

    // The tone at `seconds`, on `channel`: 441 Hz, and 662 Hz on the right.
    static double value(std::size_t channel, double seconds) {
        return amplitude * std::sin(2 * pi * hz(channel) * seconds);
    }
    static double hz(std::size_t channel) { return channel == 0 ? 441.0 : 662.0; }

    std::size_t pulls_after_end() const { return pulls_after_end_; }

private:
    double rate_;
    std::size_t channels_;
    std::size_t frames_;
    std::size_t at_ = 0;
    bool ended_ = false;
    std::size_t pulls_ = 0;
    std::size_t pulls_after_end_ = 0;
};

// Output frames asked in blocks of an odd size, as a server asks.
constexpr std::size_t block = 1931;

std::size_t render(Resampler &resampler, Tone &tone, std::vector<std::int16_t> &out, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(resampler.channels());
    const std::size_t start = out.size() / channels;
    out.resize((start + frames) * channels);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t asked = std::min(block, frames - done);
        const std::size_t got = resampler.render(out.data() + (start + done) * channels, asked,
                                                 [&](std::int16_t *pcm, std::size_t n) { return tone.pull(pcm, n); });
        done += got;
        if (got < asked) break;
    }
    out.resize((start + done) * channels);
    return done;
}

tambro::test::Audio audio(const std::vector<std::int16_t> &pcm, long rate, std::size_t channels) {
    tambro::test::Audio audio{static_cast<unsigned>(rate), static_cast<unsigned>(channels), {}};
    for (const std::int16_t sample : pcm) audio.samples.push_back(static_cast<float>(sample) / 32768.0f);
    return audio;
}

TEST(Resampler, EachPairOfRatesKeepsThePitchAndTheLengthToTheTail) {
    struct Case {
        long from, to;
        std::size_t channels;
    };
    const Case cases[] = {{44100, 48000, 2}, {48000, 44100, 2}, {22050, 48000, 1},
                          {8000, 44100, 2},  {32000, 48000, 1}, {48000, 32000, 2}};
    for (const Case &c : cases) {
        const std::string name = std::to_string(c.from) + " to " + std::to_string(c.to);
        const auto resampler = Resampler::make(c.from, c.to, static_cast<int>(c.channels));
        ASSERT_TRUE(resampler) << name;
        const std::size_t frames = static_cast<std::size_t>(c.from) * 7 / 10;  // 0.7 s
        Tone tone(c.from, c.channels, frames);
        std::vector<std::int16_t> out;
        const std::size_t given = render(*resampler, tone, out, frames * 8);  // to its end

        // Every frame of the sound comes out, the filter's tail too.
        const double expected = static_cast<double>(frames) * static_cast<double>(c.to) / static_cast<double>(c.from);
        EXPECT_NEAR(static_cast<double>(given), expected, 1.0) << name;
        EXPECT_EQ(resampler->held(), 0u) << name << ": all of it given out";
        EXPECT_EQ(tone.pulls_after_end(), 0u) << name << ": pulled again after its end";

        const std::vector<double> pitch = tambro::test::frequencies_hz(audio(out, c.to, c.channels));
        for (std::size_t channel = 0; channel < c.channels; ++channel) {
            EXPECT_NEAR(pitch[channel], Tone::hz(channel), Tone::hz(channel) * 0.001)
                << name << ", channel " << channel;
        }
    }
}

// A stream lost with all it was given heard: the sound goes back by what
// the resampler took and never gave, and the resampler forgets it. The
// next frames then carry on the tone where the last left off, after the
// few frames that a converter starting afresh takes to fill its filter.
TEST(Resampler, ASoundRewoundByWhatItHeldGoesOnInPhaseOnceCleared) {
    constexpr long from = 44100, to = 48000;
    constexpr std::size_t channels = 2;
    const auto resampler = Resampler::make(from, to, static_cast<int>(channels));
    ASSERT_TRUE(resampler);
    // The second time on the same resampler, cleared.
    for (const std::size_t given_before : {std::size_t{4800}, std::size_t{3 * block + 17}}) {
        resampler->clear();
        Tone tone(from, channels, from * 10);
        std::vector<std::int16_t> out;
        ASSERT_EQ(render(*resampler, tone, out, given_before), given_before);
        const std::uint64_t held = resampler->held();
        EXPECT_GT(held, 0u) << "it reads ahead";
        tone.rewind(static_cast<std::size_t>(held));
        resampler->clear();
        constexpr std::size_t after = 4800;
        ASSERT_EQ(render(*resampler, tone, out, after), after);

        constexpr std::size_t settle = 64;  // frames the fresh filter takes
        double worst = 0;
        std::size_t worst_frame = 0;
        for (std::size_t k = given_before + settle; k < given_before + after; ++k) {
            for (std::size_t c = 0; c < channels; ++c) {
                const double heard = out[k * channels + c] / 32768.0;
                const double error = std::abs(heard - Tone::value(c, static_cast<double>(k) / to));
                if (error > worst) worst = error, worst_frame = k;
            }
        }
        // Half a frame of the sound, the most a rewind in whole frames is
        // off, moves the right channel's tone by up to 0.047 of its
        // amplitude; a frame too many or too few, twice that.
        EXPECT_LT(worst, 0.06 * amplitude) << "given " << given_before << ": off the tone at frame " << worst_frame;
    }
}

}  // namespace
