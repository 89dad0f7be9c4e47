/*
 * Cuts up and synthesizes blocks of interleaved sound, where channel c of frame i is sample i *
 * channels + c. Each result is a new value and the source block stays unchanged. A channel or
 * slice that lies outside the block comes back empty.
 */
#include "tambro_test/audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tambro::test {

std::size_t Audio::frame_at(double seconds_in) const {
    // Written as a negation so that NaN also gives 0; converting NaN or a negative value to an
    // unsigned integer is undefined.
    if (!(seconds_in > 0)) return 0;
    return static_cast<std::size_t>(std::floor(seconds_in * rate));
}

std::vector<float> Audio::channel(unsigned index) const {
    std::vector<float> out;
    if (index >= channels) return out;
    const std::size_t n = frames();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(samples[i * channels + index]);
    return out;
}

Audio Audio::slice(std::size_t first, std::size_t count) const {
    Audio out{rate, channels, {}};
    const std::size_t n = frames();
    if (first >= n) return out;
    // The check above keeps n - first from wrapping, and comparing with it avoids first + count,
    // which could overflow.
    count = std::min(count, n - first);
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(first * channels);
    out.samples.assign(begin, begin + static_cast<std::ptrdiff_t>(count * channels));
    return out;
}

Audio sine(unsigned rate, const std::vector<double> &frequencies_hz, double seconds, double amplitude) {
    Audio out{rate, static_cast<unsigned>(frequencies_hz.size()), {}};
    const auto frames = static_cast<std::size_t>(std::llround(std::max(seconds, 0.0) * rate));
    out.samples.resize(frames * out.channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < out.channels; ++c) {
            // The phase in whole cycles is dropped first, to keep precision
            // over long blocks.
            const double cycles = std::fmod(frequencies_hz[c] * static_cast<double>(i) / rate, 1.0);
            out.samples[i * out.channels + c] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * cycles));
        }
    }
    return out;
}

}  // namespace tambro::test
