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
        over_ = !seek(request_.start_frame) && !(request_.loop && seek(0));
    }
    if (rewind_ > 0) {
        // Back across the loop's seam when the rewind reaches before the
        // start of this pass; a sound that has not looped yet goes back at
        // most to its beginning.
        std::int64_t target = cursor_ - static_cast<std::int64_t>(rewind_);
        if (target < 0 && request_.loop && length_ > 0) target = length_ + target % length_;
        rewind_ = 0;
        over_ = !seek(target < 0 ? 0 : target);
    }
    const std::size_t got = over_ ? 0 : read(pcm, frames);
    if (got < frames) over_ = true;
    const auto channels = static_cast<std::size_t>(sample_.format().channels);
    if (request_.gain < 1.0f) apply_gain(pcm, got * channels, request_.gain);
    return got;
}

void Voice::rewind(std::size_t frames) noexcept {
    // Before the first render there is nothing to go back over.
    if (started_) rewind_ += frames;
}

bool Voice::seek(std::int64_t frame) {
    cursor_ = frame;
    cursor_read_ = false;
    return sample_.seek(frame);
}

// Fills all of `pcm` unless the sound ends: its end without loop, or a
// pass that gives nothing (a file that no longer decodes).
std::size_t Voice::read(std::int16_t *pcm, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(sample_.format().channels);
    std::size_t done = 0;
    bool rewound = false;  // and nothing read since
    while (done < frames) {
        const std::size_t got = sample_.read(pcm + done * channels, frames - done);
        if (got == 0) {
            // Rewind and read on at once, so the repeat follows with no gap;
            // a sound that gives nothing even from its start ends here
            // instead of spinning. The end of a pass that was read into is
            // the loop's length, which a rewind across the seam needs.
            if (cursor_read_) length_ = cursor_;
            if (!request_.loop || rewound || !seek(0)) break;
            rewound = true;
            continue;
        }
        rewound = false;
        cursor_ += static_cast<std::int64_t>(got);
        cursor_read_ = true;
        done += got;
    }
    return done;
}

}  // namespace tambro
