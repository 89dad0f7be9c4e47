// Sample: a loaded sound, streamed from its file or decoded whole into
// memory, read through one cursor.
#ifndef TAMBRO_SOUND_DECODING_SAMPLE_H
#define TAMBRO_SOUND_DECODING_SAMPLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decoding/decoder.h"

namespace tambro {

class Sample {
public:
    // Loads `name`; on failure returns nullptr with a tambro_error in `error`.
    static std::unique_ptr<Sample> load(const char *name, bool streamed, std::int32_t &error);

    PcmFormat format() const { return format_; }

    // What a user is shown for it: the file's title tag, else the file's
    // name without its folder; UTF-8 or the file system's bytes.
    const char *name() const { return name_.c_str(); }

    // Moves the cursor to `frame`; false when the sound cannot go there.
    bool seek(std::int64_t frame);

    // Reads up to `frames` frames at the cursor into `pcm` and moves on.
    // Returns the frames read; 0 at the end of a pass of the sound (see
    // Decoder::read), until the next seek.
    std::size_t read(std::int16_t *pcm, std::size_t frames);

private:
    Sample(std::unique_ptr<Decoder> stream, std::vector<std::int16_t> pcm, PcmFormat format, std::string name);

    std::unique_ptr<Decoder> stream_;  // streamed
    std::vector<std::int16_t> pcm_;    // preloaded, interleaved
    std::size_t position_ = 0;         // preloaded cursor, in samples
    PcmFormat format_;
    std::string name_;
};

}  // namespace tambro

#endif
