#include "tambro_test/pitch.h"

#include <cmath>
#include <cstddef>

namespace tambro::test {

double frequency_hz(std::span<const float> samples, unsigned rate) {
    const std::size_t n = samples.size();
    if (n < 3 || rate == 0) return 0;
    double mean = 0;
    for (float s : samples) mean += s;
    mean /= static_cast<double>(n);
    double peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s - mean));
    if (peak == 0) return 0;

    // A crossing counts only after the signal has been well below zero, so
    // that noise around a crossing cannot count it twice.
    const double hysteresis = 0.25 * peak;
    bool armed = false;
    double first = 0, last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double before = samples[i - 1] - mean, now = samples[i] - mean;
        if (now < -hysteresis) armed = true;
        if (armed && before <= 0 && now > 0) {
            // A sine is nearly straight where it crosses zero, so a straight
            // line between the two samples places the crossing finely.
            const double at = static_cast<double>(i - 1) + before / (before - now);
            if (crossings++ == 0) first = at;
            last = at;
            armed = false;
        }
    }
    if (crossings < 2) return 0;
    return static_cast<double>(crossings - 1) * rate / (last - first);
}

std::vector<double> frequencies_hz(const Audio &audio) {
    std::vector<double> out;
    for (unsigned c = 0; c < audio.channels; ++c) out.push_back(frequency_hz(audio.channel(c), audio.rate));
    return out;
}

}  // namespace tambro::test
