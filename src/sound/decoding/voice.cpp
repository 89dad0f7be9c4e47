#include "decoding/voice.h"

#include <cmath>

namespace tambro {
namespace {

void apply_gain(std::int16_t *pcm, std::size_t count, float gain) {
    for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lrint(static_cast<float>(pcm[i]) * gain));
    }
}

}  // namespace

std::size_t Voice::render(std::int16_t *pcm, std::size_t frames) noexcept {
    if (!started_) {
        // Seeking here, on the output's thread, keeps a long seek in a big
        // file out of TAMBRO_Sample_Play.
        started_ = true;
        over_ = !sample_.seek(request_.start_frame) && !(request_.loop && sample_.seek(0));
    }
    const std::size_t got = over_ ? 0 : read(pcm, frames);
    if (got < frames) over_ = true;
    const auto channels = static_cast<std::size_t>(sample_.format().channels);
    if (request_.gain < 1.0f) apply_gain(pcm, got * channels, request_.gain);
    return got;
}

// Fills all of `pcm` unless the sound ends: its end without loop, or a
// decoding error.
std::size_t Voice::read(std::int16_t *pcm, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(sample_.format().channels);
    std::size_t done = 0;
    bool rewound = false;  // and nothing read since
    while (done < frames) {
        const std::ptrdiff_t got = sample_.read(pcm + done * channels, frames - done);
        if (got < 0) break;
        if (got == 0) {
            // Rewind and read on at once, so the repeat follows with no gap;
            // a sound that gives nothing even from its start ends here
            // instead of spinning.
            if (!request_.loop || rewound || !sample_.seek(0)) break;
            rewound = true;
            continue;
        }
        rewound = false;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace tambro
