// Presence: where in a block the sound is.
#ifndef TAMBRO_TEST_PRESENCE_H
#define TAMBRO_TEST_PRESENCE_H

#include <cstddef>
#include <optional>

#include "audio.h"

namespace tambro::test {

// The first frame at or after `from` in which some channel's magnitude
// exceeds `level_dbfs`; nothing when there is none.
std::optional<std::size_t> first_frame_above(const Audio &audio, double level_dbfs, std::size_t from = 0);

// The last frame in which some channel's magnitude exceeds `level_dbfs`;
// nothing when there is none. The frame after it is where silence began.
std::optional<std::size_t> last_frame_above(const Audio &audio, double level_dbfs);

}  // namespace tambro::test

#endif
