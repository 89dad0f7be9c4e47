/*
 * Scans interleaved samples frame by frame, forward or backward, for a frame in which some channel
 * exceeds a dBFS level. Each search converts the level to a linear threshold once; a sample
 * exactly at it does not count.
 */
#include "tambro_test/presence.h"

#include <cmath>

#include "tambro_test/level.h"

namespace tambro::test {

namespace {

bool above(const Audio &audio, std::size_t frame, double threshold) {
    for (unsigned c = 0; c < audio.channels; ++c)
        if (std::abs(audio.samples[frame * audio.channels + c]) > threshold) return true;
    return false;
}

}  // namespace

std::optional<std::size_t> first_frame_above(const Audio &audio, double level_dbfs, std::size_t from) {
    const double threshold = from_dbfs(level_dbfs);
    for (std::size_t f = from; f < audio.frames(); ++f)
        if (above(audio, f, threshold)) return f;
    return std::nullopt;
}

std::optional<std::size_t> last_frame_above(const Audio &audio, double level_dbfs) {
    const double threshold = from_dbfs(level_dbfs);
    // Compares before decrementing, so the unsigned index stops after frame 0 and empty audio is
    // not read.
    for (std::size_t f = audio.frames(); f-- > 0;)
        if (above(audio, f, threshold)) return f;
    return std::nullopt;
}

}  // namespace tambro::test
