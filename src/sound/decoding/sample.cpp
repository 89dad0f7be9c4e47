/*
 * Loads a sound and serves it through one cursor, in one of two modes fixed at load. A streamed
 * sample keeps its decoder, and seek and read pass straight through to it. A preloaded one is
 * decoded to the end during load and the decoder dropped, so both work on the PCM in memory.
 * Afterwards a null stream_ is what marks the preloaded mode.
 */
#include "decoding/sample.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tambro.h"

namespace tambro {
namespace {

// Decodes the whole of `decoder` into interleaved PCM.
bool decode_all(Decoder &decoder, std::vector<std::int16_t> &pcm) {
    const auto channels = static_cast<std::size_t>(decoder.format().channels);
    constexpr std::size_t chunk_frames = 16384;
    if (const std::int64_t frames = decoder.length(); frames > 0) {
        // A header may lie; growing past it is fine, trusting a huge one is not.
        pcm.reserve(std::min<std::size_t>(static_cast<std::size_t>(frames), std::size_t{1} << 26) * channels);
    }
    for (;;) {
        // Grows by a full chunk, decodes into the new tail, then cuts back to what came: in
        // stereo, 1000 frames out of a 32768-sample chunk leave 2000 samples. The last read, of 0
        // frames, leaves nothing behind.
        const std::size_t used = pcm.size();
        pcm.resize(used + chunk_frames * channels);
        const std::size_t got = decoder.read(pcm.data() + used, chunk_frames);
        pcm.resize(used + got * channels);
        if (got == 0) break;
    }
    pcm.shrink_to_fit();
    return !pcm.empty();
}

std::string file_name(const char *path) {
    const char *name = path;
    for (const char *c = path; *c != '\0'; ++c) {
#if defined(_WIN32)
        if (*c == '\\') name = c + 1;
#endif
        if (*c == '/') name = c + 1;
    }
    return name;
}

}  // namespace

std::unique_ptr<Sample> Sample::load(const char *name, bool streamed, std::int32_t &error) {
    try {
        std::unique_ptr<Decoder> decoder = Decoder::open(name, error);
        if (!decoder) return nullptr;
        const PcmFormat format = decoder->format();
        // Copied before the decoder is moved or destroyed, since title() returns a reference into
        // it.
        std::string shown = decoder->title().empty() ? file_name(name) : decoder->title();
        if (streamed) return std::unique_ptr<Sample>(new Sample(std::move(decoder), {}, format, std::move(shown)));

        std::vector<std::int16_t> pcm;
        if (!decode_all(*decoder, pcm)) {
            error = TAMBRO_ERR_FORMAT;
            return nullptr;
        }
        return std::unique_ptr<Sample>(new Sample(nullptr, std::move(pcm), format, std::move(shown)));
    } catch (const std::bad_alloc &) {
        error = TAMBRO_ERR_NO_MEMORY;
        return nullptr;
    }
}

Sample::Sample(std::unique_ptr<Decoder> stream, std::vector<std::int16_t> pcm, PcmFormat format, std::string name)
    : stream_(std::move(stream)), pcm_(std::move(pcm)), format_(format), name_(std::move(name)) {}

bool Sample::seek(std::int64_t frame) {
    if (stream_) return stream_->seek(frame);
    // A frame past the end is clamped to it: the seek succeeds and the next read returns 0.
    const auto sample = static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(format_.channels);
    position_ = static_cast<std::size_t>(std::min<std::uint64_t>(sample, pcm_.size()));
    return true;
}

std::size_t Sample::read(std::int16_t *pcm, std::size_t frames) {
    if (stream_) return stream_->read(pcm, frames);
    const auto channels = static_cast<std::size_t>(format_.channels);
    // position_ never exceeds the size, so the subtraction cannot wrap; both are whole frames, so
    // the division below is exact.
    const std::size_t count = std::min(frames * channels, pcm_.size() - position_);
    std::memcpy(pcm, pcm_.data() + position_, count * sizeof(std::int16_t));
    position_ += count;
    return count / channels;
}

}  // namespace tambro
