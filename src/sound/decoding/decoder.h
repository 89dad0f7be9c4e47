// Decoder: one MPEG audio file, decoded to 16-bit PCM frames, riding over
// whatever else the file holds.
#ifndef TAMBRO_SOUND_DECODING_DECODER_H
#define TAMBRO_SOUND_DECODING_DECODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pcm_format.h"

struct mpg123_handle_struct;

namespace tambro {

struct FileInput;  // the file, through a buffer that sees it written to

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

    // Decodes up to `frames` frames into `pcm` (interleaved) and returns how
    // many. Junk between frames is skipped, however long; a frame that does
    // not belong to the stream (another format, or a run of junk that only
    // looks like a frame) is left out. 0 is the end of this pass: the end of
    // the sound as the file's Info frame counts it, the end of the file or
    // of what decodes in it, a read error, or the file written to since
    // this pass began. Reads give 0 until the next seek.
    std::size_t read(std::int16_t *pcm, std::size_t frames);

    // Positions the decoder at `frame` of the sound as read gives it (a
    // stretch left out does not count); false if it cannot. A file written
    // to since the last seek is taken afresh from its start here, and must
    // still decode to the same format.
    bool seek(std::int64_t frame);

    // The title in the file's ID3 tag (version 2 before version 1), in
    // UTF-8; empty when it has none.
    const std::string &title() const { return title_; }

private:
    // What every frame of the stream shares, from its first frame.
    struct Stream {
        int version = 0, layer = 0, emphasis = 0, flags = 0;
        long rate = 0;
        bool mono = false;
        friend bool operator==(const Stream &, const Stream &) = default;
    };

    // From the frame `from` of the sound on, libmpg123's count of frames
    // runs `offset` ahead of the sound's: the frames left out before it, the
    // encoder's delay and what libmpg123's own decoder adds.
    struct Shift {
        std::int64_t from, offset;
    };

    // The most that one frame decodes to: 1152 stereo frames. The encoder's
    // padding that a damaged stream's end sheds is at most 4095 frames.
    static constexpr std::size_t frame_samples = 2 * 1152;
    static constexpr std::size_t padding_samples = 2 * 4096;

    explicit Decoder(std::unique_ptr<FileInput> input);
    bool start();
    void decode_next();
    void end_pass();
    void hold(const std::int16_t *pcm, std::size_t samples, std::int64_t at);
    void emit(const std::int16_t *pcm, std::size_t samples, std::int64_t at);
    std::int64_t offset_at(std::int64_t frame) const;

    std::unique_ptr<FileInput> input_;
    mpg123_handle_struct *handle_ = nullptr;  // null after a failed start: nothing decodes
    PcmFormat format_;
    Stream stream_;
    std::string title_;

    // The encoder's delay and padding that libmpg123 does not remove here:
    // it counts them from the stream's start, and a frame of junk that it
    // decoded (and this decoder left out) moves its count. The delay is
    // removed from the start, the padding by the sound's length; in a pass
    // that lost frames of its own to damage, the padding is removed from
    // the end of what is left.
    std::int64_t delay_ = 0;    // frames, with the decoder's own
    std::int64_t padding_ = 0;  // frames
    std::int64_t length_ = -1;  // frames of the sound, when the file tells

    // Frames decoded and not yet read, the padding's worth kept back.
    std::array<std::int16_t, padding_samples + 2 * frame_samples> ready_{};
    std::size_t ready_begin_ = 0, ready_end_ = 0;  // in samples
    // A frame found after junk, kept back until the next one follows it
    // byte for byte: a frame that only looked like one is never followed.
    std::array<std::int16_t, frame_samples> held_{};
    std::size_t held_samples_ = 0;
    std::int64_t held_at_ = 0;  // where libmpg123 placed it, in frames
    bool holding_ = false;

    std::int64_t next_byte_ = -1;  // where a frame that follows the last one starts
    bool trusted_ = false;         // the next frame is where a seek into heard sound put it
    bool resynced_ = false;        // this pass has left something out
    std::int64_t decoded_ = 0;     // frames of the stream passed on, the delay included
    std::int64_t known_ = 0;       // how far the sound has been decoded since the start
    std::vector<Shift> shifts_;    // in order of `from`; capacity fixed at open
    bool ended_ = false;           // this pass is over until a seek
};

}  // namespace tambro

#endif
