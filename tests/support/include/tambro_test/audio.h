// Audio: a block of recorded or synthesized sound as floats, the form every
// analysis helper takes.
#ifndef TAMBRO_TEST_AUDIO_H
#define TAMBRO_TEST_AUDIO_H

#include <cstddef>
#include <vector>

namespace tambro::test {

struct Audio {
    unsigned rate = 48000;  // frames a second
    unsigned channels = 2;
    std::vector<float> samples;  // interleaved; full scale is +-1.0

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    double seconds() const { return rate == 0 ? 0.0 : static_cast<double>(frames()) / rate; }

    // The frame `seconds` after the start, rounded down.
    std::size_t frame_at(double seconds) const;

    // One channel's samples, de-interleaved.
    std::vector<float> channel(unsigned index) const;

    // Up to `count` frames from `first`, cut at the end of the block.
    Audio slice(std::size_t first, std::size_t count) const;
};

// `seconds` of a sine of `amplitude` starting at phase 0, one channel per
// entry of `frequencies_hz`; a frequency of 0 makes that channel silent.
Audio sine(unsigned rate, const std::vector<double> &frequencies_hz, double seconds, double amplitude = 0.5);

}  // namespace tambro::test

#endif
