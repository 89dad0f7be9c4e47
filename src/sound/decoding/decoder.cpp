#include "decoding/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mpg123.h>

#include "decoding/file.h"
#include "tambro.h"

namespace tambro {

// The file as libmpg123 reads it. libmpg123 reads on its own a header and
// a frame at a time, two system calls for every 26 ms of sound; a 64 KiB
// buffer makes it one call for seconds of it. Each refill also looks at the
// file's version: once the file has been written to, the refill is thrown
// away and the file ends there for this pass, so that no frame is ever put
// together from old bytes and new ones.
struct FileInput {
    static constexpr std::size_t buffer_bytes = 64 * 1024;

    explicit FileInput(int descriptor) : fd(descriptor), buffer(new unsigned char[buffer_bytes]) {}
    ~FileInput() { file::close(fd); }
    FileInput(const FileInput &) = delete;
    FileInput &operator=(const FileInput &) = delete;

    // Back to the file's start, its version taken afresh at the next refill.
    bool restart() {
        begin = end = 0;
        versioned = changed = false;
        offset = file::seek(fd, 0, SEEK_SET);
        return offset == 0;
    }

    bool refill() {
        begin = end = 0;
        if (changed) return false;
        const std::ptrdiff_t got = file::read(fd, buffer.get(), buffer_bytes);
        if (got < 0) return false;  // the file ends there for this pass, as at its end
        file::Version now;
        const bool known = file::version(fd, now);
        if (!versioned) {
            version = now;
            versioned = known;
        } else if (!known || now != version) {
            changed = true;
            return false;
        }
        end = static_cast<std::size_t>(got);
        offset += got;
        return got > 0;
    }

    // The file as it is now is not the file this pass began on.
    bool written() {
        file::Version now;
        return changed || (versioned && (!file::version(fd, now) || now != version));
    }

    int fd;
    std::unique_ptr<unsigned char[]> buffer;
    std::size_t begin = 0, end = 0;
    std::int64_t offset = 0;  // of the file, where buffer[end] came from
    file::Version version;
    bool versioned = false;  // version holds the file's version at its first refill
    bool changed = false;
};

namespace {

int open_regular_file(const char *name, std::int32_t &error) {
    const int fd = file::open_regular(name);
    if (fd < 0) error = TAMBRO_ERR_FILE;
    return fd;
}

mpg123_ssize_t read_input(void *handle, void *into, std::size_t bytes) {
    FileInput &in = *static_cast<FileInput *>(handle);
    std::size_t done = 0;
    while (done < bytes) {
        if (in.begin == in.end && !in.refill()) break;
        const std::size_t n = std::min(bytes - done, in.end - in.begin);
        std::memcpy(static_cast<unsigned char *>(into) + done, in.buffer.get() + in.begin, n);
        in.begin += n;
        done += n;
    }
    return static_cast<mpg123_ssize_t>(done);
}

// A seek inside the buffer stays there: libmpg123 looks back a few bytes
// as it syncs.
off_t seek_input(void *handle, off_t offset, int whence) {
    FileInput &in = *static_cast<FileInput *>(handle);
    const std::int64_t buffered_from = in.offset - static_cast<std::int64_t>(in.end);
    std::int64_t target = offset;
    if (whence == SEEK_CUR) target += buffered_from + static_cast<std::int64_t>(in.begin);
    if (whence != SEEK_END && target >= buffered_from && target <= in.offset) {
        in.begin = static_cast<std::size_t>(target - buffered_from);
        return static_cast<off_t>(target);
    }
    const std::int64_t now =
        whence == SEEK_END ? file::seek(in.fd, offset, SEEK_END) : file::seek(in.fd, target, SEEK_SET);
    in.begin = in.end = 0;
    if (now < 0) return -1;
    in.offset = now;
    return static_cast<off_t>(now);
}

bool read_exactly(FileInput &in, void *into, std::size_t bytes) {
    return read_input(&in, into, bytes) == static_cast<mpg123_ssize_t>(bytes);
}

// Quiet, 16-bit only, the file's own rate and channel count: the library
// owns no terminal. The resync after junk goes on to the file's end
// (libmpg123 gives up after 1 KiB by default); ID3v2 tags are skipped, not
// read into memory whole, pictures and all (the title is read apart, by
// title_of_id3v2). Not MPG123_GAPLESS: the decoder removes the encoder's
// delay and padding itself (see Decoder::emit). Not MPG123_NO_FRANKENSTEIN:
// it ends the stream at the first run of junk that looks like a header of
// another format, where Decoder::decode_next leaves that frame out and
// goes on.
mpg123_handle *new_handle(FileInput &input) {
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    if (mh == nullptr) return nullptr;
    mpg123_param2(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
    mpg123_param2(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_FUZZY | MPG123_PICTURE | MPG123_STORE_RAW_ID3, 0.0);
    mpg123_param2(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
    mpg123_format_none(mh);
    const long *rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    if (mpg123_replace_reader_handle(mh, read_input, seek_input, nullptr) != MPG123_OK ||
        mpg123_open_handle(mh, &input) != MPG123_OK) {
        mpg123_delete(mh);
        return nullptr;
    }
    return mh;
}

// A file is taken as MPEG audio only when its first frame decodes to sound:
// a header that merely looks right is not enough. `first` is that frame's.
bool first_frame_decodes(mpg123_handle *mh, PcmFormat &format, mpg123_frameinfo2 &first) {
    int encoding = 0;
    if (mpg123_getformat(mh, &format.rate, &format.channels, &encoding) != MPG123_OK) return false;
    if (format.rate <= 0 || (format.channels != 1 && format.channels != 2)) return false;

    off_t frame_number = 0;
    unsigned char *audio = nullptr;
    std::size_t bytes = 0;
    for (int tries = 0; tries < 4; ++tries) {
        const int result = mpg123_decode_frame(mh, &frame_number, &audio, &bytes);
        if (result == MPG123_OK && bytes > 0) {
            return mpg123_info2(mh, &first) == MPG123_OK && mpg123_seek(mh, 0, SEEK_SET) == 0;
        }
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT) return false;
    }
    return false;
}

// ID3v1 holds Latin-1, padded with spaces or zeros.
std::string utf8_from_latin1(const char *text, std::size_t size) {
    std::size_t length = ::strnlen(text, size);
    while (length > 0 && text[length - 1] == ' ') --length;
    std::string utf8;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

std::uint32_t big_endian(const unsigned char *b, int bytes) {
    std::uint32_t n = 0;
    for (int i = 0; i < bytes; ++i) n = (n << 8) | b[i];
    return n;
}

// Seven bits a byte, as ID3v2 stores its sizes; false when a byte has its top bit.
bool syncsafe(const unsigned char *b, std::uint32_t &n) {
    if (((b[0] | b[1] | b[2] | b[3]) & 0x80) != 0) return false;
    n = (std::uint32_t{b[0]} << 21) | (std::uint32_t{b[1]} << 14) | (std::uint32_t{b[2]} << 7) | b[3];
    return true;
}

// 0xFF 0x00 stands for 0xFF where a tag is unsynchronised.
void resynchronise(std::vector<unsigned char> &bytes) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!(i > 0 && bytes[i] == 0 && bytes[i - 1] == 0xFF)) bytes[out++] = bytes[i];
    }
    bytes.resize(out);
}

// The title frame's text in UTF-8, its first string.
std::string id3v2_text(const std::vector<unsigned char> &body) {
    if (body.size() < 2) return {};
    const int encoding = mpg123_enc_from_id3(body[0]);
    std::size_t from = 1;
    // Stray zeros before the text are seen in the wild; in UTF-16BE a zero
    // is half of a character.
    if (encoding != mpg123_text_utf16be) {
        while (from < body.size() && body[from] == 0) ++from;
    }
    mpg123_string text;
    mpg123_init_string(&text);
    std::string title;
    if (encoding != mpg123_text_unknown && from < body.size() &&
        mpg123_store_utf8(&text, encoding, body.data() + from, body.size() - from) != 0 && text.p != nullptr) {
        title.assign(text.p, ::strnlen(text.p, text.fill));
    }
    mpg123_free_string(&text);
    return title;
}

// An ID3v2 tag's bytes after its header. Versions 2 and 3 unsynchronise the
// tag as a whole, sizes and all, so that it is read a byte at a time with
// the zeros put in taken out again; version 4 unsynchronises frame by
// frame and counts the bytes as stored.
class TagReader {
public:
    TagReader(FileInput &in, bool unsynchronised) : in_(in), unsynchronised_(unsynchronised) {}

    bool read(unsigned char *into, std::size_t bytes) {
        if (!unsynchronised_) return read_exactly(in_, into, bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            unsigned char b = 0;
            if (!read_exactly(in_, &b, 1)) return false;
            if (last_ == 0xFF && b == 0 && !read_exactly(in_, &b, 1)) return false;
            into[i] = b;
            last_ = b;
        }
        return true;
    }

    bool skip(std::uint32_t bytes) {
        if (!unsynchronised_) return seek_input(&in_, static_cast<off_t>(bytes), SEEK_CUR) >= 0;
        unsigned char b = 0;
        for (std::uint32_t i = 0; i < bytes; ++i) {
            if (!read(&b, 1)) return false;
        }
        return true;
    }

private:
    FileInput &in_;
    bool unsynchronised_;
    int last_ = -1;
};

// The title in an ID3v2 tag at the file's start. libmpg123 reads a tag
// whole, whatever its pictures weigh, to take its text; here the frames are
// walked by their headers and only the title's is read.
std::string title_of_id3v2(FileInput &in) {
    unsigned char head[10];
    std::uint32_t size = 0;
    if (!read_exactly(in, head, sizeof head) || std::memcmp(head, "ID3", 3) != 0 || head[3] < 2 || head[3] > 4 ||
        head[4] == 0xFF || !syncsafe(head + 6, size)) {
        return {};
    }
    const int major = head[3];
    const bool unsynchronised = (head[5] & 0x80) != 0;
    TagReader tag(in, unsynchronised && major < 4);
    const int id_bytes = major == 2 ? 3 : 4;
    const std::uint32_t header_bytes = major == 2 ? 6 : 10;
    std::uint32_t at = 0;  // in the tag, after its header
    if (major > 2 && (head[5] & 0x40) != 0) {
        // The extended header: version 3 counts its size without itself.
        unsigned char extended[4];
        std::uint32_t bytes = 0;
        if (!tag.read(extended, sizeof extended)) return {};
        if (major == 3) {
            bytes = big_endian(extended, 4) + 4;
        } else if (!syncsafe(extended, bytes)) {
            return {};
        }
        if (bytes < 4 || bytes > size || !tag.skip(bytes - 4)) return {};
        at = bytes;
    }
    while (size - at >= header_bytes) {
        unsigned char frame[10];
        if (!tag.read(frame, header_bytes)) return {};
        for (int i = 0; i < id_bytes; ++i) {
            // Padding, or the end of what a tagger wrote.
            if (!((frame[i] >= 'A' && frame[i] <= 'Z') || (frame[i] >= '0' && frame[i] <= '9'))) return {};
        }
        std::uint32_t bytes = 0;
        if (major == 2) {
            bytes = big_endian(frame + 3, 3);
        } else if (major == 3) {
            bytes = big_endian(frame + 4, 4);
        } else if (!syncsafe(frame + 4, bytes)) {
            return {};
        }
        at += header_bytes;
        if (bytes > size - at) return {};
        const bool title = std::memcmp(frame, major == 2 ? "TT2" : "TIT2", static_cast<std::size_t>(id_bytes)) == 0;
        // Version 3 flags compression 0x80, encryption 0x40 and grouping
        // 0x20; version 4 grouping 0x40, compression 0x08, encryption 0x04,
        // unsynchronisation 0x02 and a data length 0x01.
        const unsigned char flags = major == 2 ? 0 : frame[9];
        const bool unreadable = major == 3 ? (flags & 0xC0) != 0 : (flags & 0x0C) != 0;
        constexpr std::uint32_t longest_title = 4096;  // more is not a title
        if (title && !unreadable && bytes <= longest_title) {
            std::vector<unsigned char> body(bytes);
            if (!tag.read(body.data(), body.size())) return {};
            std::size_t skip = 0;
            if ((major == 3 && (flags & 0x20) != 0) || (major == 4 && (flags & 0x40) != 0)) skip += 1;
            if (major == 4 && (flags & 0x01) != 0) skip += 4;
            if (skip >= body.size()) return {};
            body.erase(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(skip));
            if (major == 4 && (unsynchronised || (flags & 0x02) != 0)) resynchronise(body);
            return id3v2_text(body);
        }
        if (!tag.skip(bytes)) return {};
        at += bytes;
    }
    return {};
}

std::string title_of_id3v1(mpg123_handle *mh) {
    mpg123_id3v1 *v1 = nullptr;
    mpg123_id3v2 *v2 = nullptr;
    if ((mpg123_meta_check(mh) & MPG123_ID3) == 0 || mpg123_id3(mh, &v1, &v2) != MPG123_OK || v1 == nullptr) {
        return {};
    }
    return utf8_from_latin1(v1->title, sizeof v1->title);
}

}  // namespace

std::unique_ptr<Decoder> Decoder::open(const char *name, std::int32_t &error) {
    const int fd = open_regular_file(name, error);
    if (fd < 0) return nullptr;

    std::unique_ptr<Decoder> decoder;
    try {
        std::unique_ptr<FileInput> input;
        try {
            input = std::make_unique<FileInput>(fd);
        } catch (const std::bad_alloc &) {
            file::close(fd);
            throw;
        }
        std::string title = title_of_id3v2(*input);
        decoder = std::unique_ptr<Decoder>(new Decoder(std::move(input)));
        decoder->title_ = std::move(title);
        // A few for each damaged stretch, reserved here: the output's thread
        // decodes and must not allocate. Past them a seek lands a few
        // frames out.
        decoder->shifts_.reserve(64);
    } catch (const std::bad_alloc &) {
        error = TAMBRO_ERR_NO_MEMORY;
        return nullptr;
    }
    if (!decoder->start()) {
        error = TAMBRO_ERR_FORMAT;
        return nullptr;
    }
    if (decoder->title_.empty()) decoder->title_ = title_of_id3v1(decoder->handle_);
    return decoder;
}

Decoder::Decoder(std::unique_ptr<FileInput> input) : input_(std::move(input)) {}

Decoder::~Decoder() {
    if (handle_ != nullptr) mpg123_delete(handle_);
}

// A new libmpg123 stream over the file from its start: at open, and after
// the file was written to. The sound's format was fixed at open, and a file
// that no longer decodes to it gives nothing.
bool Decoder::start() {
    if (handle_ != nullptr) mpg123_delete(handle_);
    handle_ = nullptr;
    if (!input_->restart()) return false;
    mpg123_handle *mh = new_handle(*input_);
    PcmFormat format;
    mpg123_frameinfo2 first{};
    if (mh == nullptr || !first_frame_decodes(mh, format, first) || (format_.rate != 0 && format != format_)) {
        if (mh != nullptr) mpg123_delete(mh);
        return false;
    }
    handle_ = mh;
    format_ = format;
    stream_ = {.version = first.version,
               .layer = first.layer,
               .emphasis = first.emphasis,
               .flags = first.flags & (MPG123_COPYRIGHT | MPG123_ORIGINAL),
               .rate = first.rate,
               .mono = first.mode == MPG123_M_MONO};
    // The encoder's delay and padding, from the LAME header of the Info
    // frame, which also counts the frames; libmpg123's decoder adds 529
    // frames of delay of its own, as its gapless mode reckons.
    constexpr long decoder_delay = 529;
    long delay = -1, padding = -1;
    double unused = 0;
    const std::int64_t frames = mpg123_framelength(mh);
    if (mpg123_getstate(mh, MPG123_ENC_DELAY, &delay, &unused) == MPG123_OK &&
        mpg123_getstate(mh, MPG123_ENC_PADDING, &padding, &unused) == MPG123_OK && delay >= 0 && padding >= 0 &&
        frames > 0) {
        delay_ = delay + decoder_delay;
        padding_ = std::max(0L, padding - decoder_delay);
        length_ = std::max<std::int64_t>(0, frames * mpg123_spf(mh) - delay_ - padding_);
    } else {
        delay_ = padding_ = 0;
        length_ = -1;
    }
    shifts_.clear();
    known_ = 0;
    return true;
}

std::int64_t Decoder::length() const {
    if (length_ >= 0 || handle_ == nullptr) return length_;
    const off_t frames = mpg123_length(handle_);
    return frames < 0 ? -1 : static_cast<std::int64_t>(frames);
}

std::size_t Decoder::read(std::int16_t *pcm, std::size_t frames) {
    const auto channels = static_cast<std::size_t>(format_.channels);
    const std::size_t kept = static_cast<std::size_t>(padding_) * channels;
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t ready = ready_end_ - ready_begin_;
        if (ready > (ended_ ? 0 : kept)) {
            const std::size_t n = std::min((frames - done) * channels, ready - (ended_ ? 0 : kept));
            std::memcpy(pcm + done * channels, ready_.data() + ready_begin_, n * sizeof(std::int16_t));
            ready_begin_ += n;
            done += n / channels;
            continue;
        }
        if (ended_ || handle_ == nullptr) break;
        decode_next();
    }
    return done;
}

// Decodes one frame and passes it on, holds it back or leaves it out. Junk
// that resyncs onto something that only looks like a frame is the danger:
// decoded, it is noise at full level. Such a frame rarely shares the
// stream's format and flags, and hardly ever has a frame after it that
// follows byte for byte; the stream's own frames do both.
void Decoder::decode_next() {
    off_t number = 0;
    unsigned char *audio = nullptr;
    std::size_t bytes = 0;
    const int result = mpg123_decode_frame(handle_, &number, &audio, &bytes);
    // A new format comes before the frame that has it, which the check
    // below takes or leaves.
    if (result == MPG123_NEW_FORMAT) return;
    if (result != MPG123_OK) {
        end_pass();
        return;
    }
    mpg123_frameinfo2 info{};
    const bool ours = mpg123_info2(handle_, &info) == MPG123_OK &&
                      Stream{.version = info.version,
                             .layer = info.layer,
                             .emphasis = info.emphasis,
                             .flags = info.flags & (MPG123_COPYRIGHT | MPG123_ORIGINAL),
                             .rate = info.rate,
                             .mono = info.mode == MPG123_M_MONO} == stream_ &&
                      bytes % (sizeof(std::int16_t) * static_cast<std::size_t>(format_.channels)) == 0 &&
                      bytes <= frame_samples * sizeof(std::int16_t);
    if (!ours) {
        holding_ = false;
        trusted_ = false;
        resynced_ = true;
        next_byte_ = -1;
        return;
    }
    const auto *pcm = reinterpret_cast<const std::int16_t *>(audio);
    const std::size_t samples = bytes / sizeof(std::int16_t);
    const std::int64_t at = static_cast<std::int64_t>(mpg123_tell(handle_));
    const std::int64_t byte = static_cast<std::int64_t>(mpg123_framepos(handle_));
    const bool follows = trusted_ || (next_byte_ >= 0 && byte == next_byte_);
    if (!follows && (holding_ || next_byte_ >= 0)) resynced_ = true;
    trusted_ = false;
    next_byte_ = byte + info.framesize;
    if (!follows) {
        hold(pcm, samples, at);
        return;
    }
    if (holding_) emit(held_.data(), held_samples_, held_at_);
    holding_ = false;
    if (!ended_) emit(pcm, samples, at);
}

// The stream gave out: the end of the file, or junk, a cut frame or an
// error after its last frame. A file of a single frame has nothing to
// confirm that frame. Where the pass lost frames of its own, the sound's
// length is out of reach and its padding is taken from what was decoded.
void Decoder::end_pass() {
    if (holding_ && known_ == 0) emit(held_.data(), held_samples_, held_at_);
    holding_ = false;
    if (!ended_ && resynced_ && length_ >= 0) {
        ready_end_ -= std::min(ready_end_ - ready_begin_,
                               static_cast<std::size_t>(padding_) * static_cast<std::size_t>(format_.channels));
    }
    ended_ = true;
}

void Decoder::hold(const std::int16_t *pcm, std::size_t samples, std::int64_t at) {
    std::memcpy(held_.data(), pcm, samples * sizeof(std::int16_t));
    held_samples_ = samples;
    held_at_ = at;
    holding_ = true;
}

// Makes the part of a frame that is sound ready to read: the encoder's
// delay is cut from the start and what lies past the sound's length from
// the end, and the pass ends there. Notes where libmpg123's count, `at`
// for this frame, parts from the sound's.
void Decoder::emit(const std::int16_t *pcm, std::size_t samples, std::int64_t at) {
    const auto channels = static_cast<std::size_t>(format_.channels);
    const auto frames = static_cast<std::int64_t>(samples / channels);
    const std::int64_t from = std::clamp<std::int64_t>(delay_ - decoded_, 0, frames);
    std::int64_t to = frames;
    if (length_ >= 0) to = std::clamp<std::int64_t>(delay_ + length_ - decoded_, from, frames);
    const std::int64_t sound = decoded_ + from - delay_;  // where the kept part begins in the sound
    decoded_ += frames;
    if (length_ >= 0 && decoded_ >= delay_ + length_) ended_ = true;
    if (to == from) return;

    const std::int64_t offset = at + from - sound;
    if (sound >= known_ && offset != offset_at(sound) && shifts_.size() < shifts_.capacity()) {
        shifts_.push_back({sound, offset});
    }
    const std::size_t kept = static_cast<std::size_t>(to - from) * channels;
    if (ready_end_ + kept > ready_.size()) {
        std::memmove(ready_.data(), ready_.data() + ready_begin_, (ready_end_ - ready_begin_) * sizeof(std::int16_t));
        ready_end_ -= ready_begin_;
        ready_begin_ = 0;
    }
    std::memcpy(ready_.data() + ready_end_, pcm + static_cast<std::size_t>(from) * channels,
                kept * sizeof(std::int16_t));
    ready_end_ += kept;
    known_ = std::max(known_, sound + (to - from));
}

std::int64_t Decoder::offset_at(std::int64_t frame) const {
    std::int64_t offset = delay_;
    for (const Shift &shift : shifts_) {
        if (shift.from > frame) break;
        offset = shift.offset;
    }
    return offset;
}

bool Decoder::seek(std::int64_t frame) {
    if ((handle_ == nullptr || input_->written()) && !start()) return false;
    ready_begin_ = ready_end_ = 0;
    holding_ = false;
    next_byte_ = -1;
    resynced_ = false;
    ended_ = length_ >= 0 && frame >= length_;
    decoded_ = frame + delay_;
    trusted_ = frame < known_;
    return ended_ || mpg123_seek(handle_, static_cast<off_t>(frame + offset_at(frame)), SEEK_SET) >= 0;
}

}  // namespace tambro
