/*
 * Converts between linear amplitude and dBFS and measures the RMS and peak of samples, with an
 * amplitude of 1.0 as 0 dBFS. Silence and an empty span both come out as minus infinity.
 */
#include "tambro_test/level.h"

#include <cmath>
#include <limits>

namespace tambro::test {

double to_dbfs(double amplitude) {
    return amplitude > 0 ? 20 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

double from_dbfs(double dbfs) { return std::pow(10.0, dbfs / 20); }

double rms_dbfs(std::span<const float> samples) {
    if (samples.empty()) return to_dbfs(0);
    double sum = 0;
    // Squared and summed in double, so that a long block does not lose its quiet samples to float
    // rounding.
    for (float s : samples) sum += static_cast<double>(s) * s;
    return to_dbfs(std::sqrt(sum / static_cast<double>(samples.size())));
}

double peak_dbfs(std::span<const float> samples) {
    double peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(static_cast<double>(s)));
    return to_dbfs(peak);
}

std::vector<double> rms_dbfs(const Audio &audio) {
    std::vector<double> out;
    for (unsigned c = 0; c < audio.channels; ++c) out.push_back(rms_dbfs(audio.channel(c)));
    return out;
}

}  // namespace tambro::test
