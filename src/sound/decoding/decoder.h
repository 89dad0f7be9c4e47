// Decoder: one MPEG audio file, decoded to 16-bit PCM frames.
#ifndef TAMBRO_SOUND_DECODING_DECODER_H
#define TAMBRO_SOUND_DECODING_DECODER_H

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <string>

#include "pcm_format.h"

struct mpg123_handle_struct;

namespace tambro {

class Decoder {
public:
    // Opens `name` and checks that it is a regular file that decodes as MPEG
    // audio. On failure returns nullptr and stores a tambro_error in `error`.
    static std::unique_ptr<Decoder> open(const char *name, std::int32_t &error);

    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    PcmFormat format() const { return format_; }

    // Frames in the whole sound, encoder delay and padding removed; -1 when
    // the file does not tell.
    std::int64_t length() const;

    // Decodes up to `frames` frames into `pcm` (interleaved). Returns the
    // frames decoded; 0 at the end of the sound; -1 on a decoding error or a
    // change of format mid-file.
    std::ptrdiff_t read(std::int16_t *pcm, std::size_t frames);

    // Positions the decoder at `frame` from the start; false if it cannot.
    bool seek(std::int64_t frame);

    // The title in the file's ID3 tag (version 2 before version 1), in
    // UTF-8; empty when it has none.
    const std::string &title() const { return title_; }

private:
    Decoder(mpg123_handle_struct *handle, std::FILE *file, PcmFormat format);

    mpg123_handle_struct *handle_;
    std::FILE *file_;  // buffered: libmpg123 reads through it
    PcmFormat format_;
    std::string title_;
};

}  // namespace tambro

#endif
