/*
 * Places the rising zero crossings first, then matches the periods between them to pitches and
 * opens a step where three agree. A step's length is filled in when the next one opens or the
 * samples end, so it includes any gap or trailing silence.
 */
#include "tambro_test/steps.h"

#include <cmath>

namespace tambro::test {

std::vector<Step> steps_in(std::span<const float> samples, unsigned rate, std::span<const double> pitches_hz) {
    // Rising zero crossings, placed between samples, after the signal has
    // been well below zero (so that noise near zero counts none twice).
    double peak = 0;
    for (float s : samples) peak = std::max(peak, static_cast<double>(std::abs(s)));
    std::vector<double> crossings;
    bool armed = false;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const double before = samples[i - 1], now = samples[i];
        if (now < -0.25 * peak) armed = true;
        if (armed && before <= 0 && now > 0) {
            // A straight line between the samples: -0.2 at 100 and 0.6 at 101 cross at 100.25.
            crossings.push_back(static_cast<double>(i - 1) + before / (before - now));
            armed = false;
        }
    }

    // The step each period is in, or -1.
    const auto step_of = [&](double period) {
        const double hz = rate / period;
        // The first pitch within 3% is taken: a period of 109 frames at 48 kHz is 440.4 Hz, which
        // matches 440.
        for (std::size_t i = 0; i < pitches_hz.size(); ++i)
            if (std::abs(hz - pitches_hz[i]) < 0.03 * pitches_hz[i]) return static_cast<int>(i);
        return -1;
    };
    constexpr std::size_t settle = 3;
    std::vector<Step> steps;
    for (std::size_t i = 0; i + settle < crossings.size(); ++i) {
        const int step = step_of(crossings[i + 1] - crossings[i]);
        // Unmatched periods leave the open step as it is, and its own pitch coming back after a
        // gap opens no other.
        if (step < 0 || (!steps.empty() && steps.back().index == step)) continue;
        bool steady = true;
        for (std::size_t k = 1; k < settle && steady; ++k)
            steady = step_of(crossings[i + k + 1] - crossings[i + k]) == step;
        if (!steady) continue;
        const auto first = static_cast<std::size_t>(std::ceil(crossings[i]));
        if (!steps.empty()) steps.back().frames = first - steps.back().first;
        steps.push_back({step, first, 0});
    }
    if (!steps.empty()) steps.back().frames = samples.size() - steps.back().first;
    return steps;
}

}  // namespace tambro::test
