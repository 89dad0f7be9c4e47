#include "tambro_test/continuity.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tambro_test/pitch.h"

namespace tambro::test {

SineContinuity check_sine(std::span<const float> x, unsigned rate) {
    SineContinuity r;
    r.frequency_hz = frequency_hz(x, rate);
    if (r.frequency_hz <= 0) return r;
    const double w = 2 * std::numbers::pi * r.frequency_hz / rate;
    const double period = rate / r.frequency_hz;

    // Local amplitude from a sample and its neighbours a quarter period
    // either side: for a sine, x[n+k] - x[n-k] = 2 sin(kw) A cos(wn + p), so
    // the two give the amplitude exactly, at any phase.
    const auto k = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(period / 4)));
    const auto window = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(period)));
    if (x.size() < 2 * k + window + 2) {
        r.frequency_hz = 0;
        return r;
    }
    const double quadrature = 2 * std::sin(static_cast<double>(k) * w);
    std::vector<double> envelope;
    envelope.reserve(x.size() - 2 * k);
    for (std::size_t n = k; n + k < x.size(); ++n) {
        const double q = (x[n + k] - x[n - k]) / quadrature;
        envelope.push_back(std::sqrt(static_cast<double>(x[n]) * x[n] + q * q));
    }
    // Averaged over a period, so that noise does not pass for a dip.
    std::vector<double> smooth;
    smooth.reserve(envelope.size() - window + 1);
    double sum = 0;
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        sum += envelope[i];
        if (i >= window) sum -= envelope[i - window];
        // The running sum's rounding can leave a silent stretch a hair below
        // zero; an envelope never is.
        if (i + 1 >= window) smooth.push_back(std::max(0.0, sum / static_cast<double>(window)));
    }
    std::vector<double> sorted = smooth;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    r.amplitude = *middle;
    if (r.amplitude <= 0) {
        r.frequency_hz = 0;
        return r;
    }
    const auto [low, high] = std::minmax_element(smooth.begin(), smooth.end());
    // smooth[i] averages envelope[i .. i + window), that is frames k + i on.
    const std::size_t centre = k + window / 2;
    r.lowest_envelope = *low / r.amplitude;
    r.lowest_envelope_frame = static_cast<std::size_t>(low - smooth.begin()) + centre;
    r.highest_envelope = *high / r.amplitude;
    r.highest_envelope_frame = static_cast<std::size_t>(high - smooth.begin()) + centre;

    const double c = 2 * std::cos(w);
    double squares = 0;
    for (std::size_t n = 1; n + 1 < x.size(); ++n) {
        const double e = std::abs(x[n + 1] - c * x[n] + x[n - 1]) / r.amplitude;
        squares += e * e;
        if (e > r.worst_residual) {
            r.worst_residual = e;
            r.worst_residual_frame = n;
        }
    }
    r.typical_residual = std::sqrt(squares / static_cast<double>(x.size() - 2));
    return r;
}

}  // namespace tambro::test
