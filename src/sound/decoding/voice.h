// Voice: one sample as the output plays it: where it starts, its gain and
// its loop. It has no thread of its own: the output pulls its PCM.
#ifndef TAMBRO_SOUND_DECODING_VOICE_H
#define TAMBRO_SOUND_DECODING_VOICE_H

#include <cstddef>
#include <cstdint>

#include "decoding/sample.h"
#include "source.h"

namespace tambro {

struct PlayRequest {
    std::int64_t start_frame = 0;
    float gain = 1.0f;  // linear factor, at most 1
    bool loop = false;
};

class Voice final : public Source {
public:
    // `sample` must outlive the Voice, and no one else may read it while
    // the output plays the Voice.
    Voice(Sample &sample, PlayRequest request) : sample_(sample), request_(request), cursor_(request.start_frame) {}

    PcmFormat format() const { return sample_.format(); }

    std::size_t render(std::int16_t *pcm, std::size_t frames) noexcept override;
    void rewind(std::size_t frames) noexcept override;
    const char *name() const noexcept override { return sample_.name(); }

private:
    std::size_t read(std::int16_t *pcm, std::size_t frames);
    bool seek(std::int64_t frame);

    Sample &sample_;
    const PlayRequest request_;
    bool started_ = false;  // the cursor is at the start frame
    bool over_ = false;
    std::int64_t cursor_;       // the frame of the sound that the next read gives
    bool cursor_read_ = false;  // something was read at cursor_ since the last seek
    std::int64_t length_ = -1;  // the frames in one pass of a loop, once known
    std::size_t rewind_ = 0;    // asked for, not made yet
};

}  // namespace tambro

#endif
