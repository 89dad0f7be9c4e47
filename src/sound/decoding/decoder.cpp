#include "decoding/decoder.h"

#include <cstdio>
#include <cstring>
#include <mpg123.h>

#include "decoding/file.h"
#include "tambro.h"

namespace tambro {
namespace {

int open_regular_file(const char *name, std::int32_t &error) {
    const int fd = file::open_regular(name);
    if (fd < 0) error = TAMBRO_ERR_FILE;
    return fd;
}

// Reads the file through a 64 KiB stdio buffer: libmpg123 reads on its own
// a header and a frame at a time, two system calls for every 26 ms of
// sound; this makes it one call for seconds of it.
constexpr std::size_t read_buffer_bytes = 64 * 1024;

mpg123_ssize_t read_file(void *file, void *into, std::size_t bytes) {
    const std::size_t got = std::fread(into, 1, bytes, static_cast<std::FILE *>(file));
    return got == 0 && std::ferror(static_cast<std::FILE *>(file)) ? -1 : static_cast<mpg123_ssize_t>(got);
}

off_t seek_file(void *file, off_t offset, int whence) {
    if (::fseeko(static_cast<std::FILE *>(file), offset, whence) != 0) return -1;
    return ::ftello(static_cast<std::FILE *>(file));
}

std::FILE *buffered(int fd) {
    std::FILE *file = ::fdopen(fd, "rb");
    if (file == nullptr) return nullptr;
    if (std::setvbuf(file, nullptr, _IOFBF, read_buffer_bytes) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Quiet, gapless, 16-bit only, the file's own rate and channel count: the
// library owns no terminal, and seamless loops need the encoder's delay
// and padding removed.
mpg123_handle *new_handle() {
    mpg123_handle *mh = mpg123_new(nullptr, nullptr);
    if (mh == nullptr) return nullptr;
    mpg123_param2(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    mpg123_param2(mh, MPG123_REMOVE_FLAGS, MPG123_FUZZY, 0.0);
    mpg123_format_none(mh);
    const long *rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i) {
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    }
    return mh;
}

// A file is taken as MPEG audio only when its first frame decodes to sound:
// a header that merely looks right is not enough.
bool first_frame_decodes(mpg123_handle *mh, PcmFormat &format) {
    int encoding = 0;
    if (mpg123_getformat(mh, &format.rate, &format.channels, &encoding) != MPG123_OK) return false;
    if (format.rate <= 0 || (format.channels != 1 && format.channels != 2)) return false;

    off_t frame_number = 0;
    unsigned char *audio = nullptr;
    std::size_t bytes = 0;
    for (int tries = 0; tries < 4; ++tries) {
        const int result = mpg123_decode_frame(mh, &frame_number, &audio, &bytes);
        if (result == MPG123_OK && bytes > 0) return mpg123_seek(mh, 0, SEEK_SET) == 0;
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

// libmpg123 has read an ID3v2 tag at the start by the first frame, and
// gives its text in UTF-8.
std::string title_of(mpg123_handle *mh) {
    mpg123_id3v1 *v1 = nullptr;
    mpg123_id3v2 *v2 = nullptr;
    if ((mpg123_meta_check(mh) & MPG123_ID3) == 0 || mpg123_id3(mh, &v1, &v2) != MPG123_OK) return {};
    if (v2 != nullptr && v2->title != nullptr && v2->title->p != nullptr && v2->title->fill > 1) {
        return std::string(v2->title->p, ::strnlen(v2->title->p, v2->title->fill));
    }
    if (v1 != nullptr) return utf8_from_latin1(v1->title, sizeof v1->title);
    return {};
}

}  // namespace

std::unique_ptr<Decoder> Decoder::open(const char *name, std::int32_t &error) {
    const int fd = open_regular_file(name, error);
    if (fd < 0) return nullptr;

    std::FILE *stream = buffered(fd);
    if (stream == nullptr) {
        file::close(fd);
        error = TAMBRO_ERR_NO_MEMORY;
        return nullptr;
    }
    mpg123_handle *mh = new_handle();
    if (mh == nullptr || mpg123_replace_reader_handle(mh, read_file, seek_file, nullptr) != MPG123_OK) {
        if (mh != nullptr) mpg123_delete(mh);
        std::fclose(stream);
        error = TAMBRO_ERR_NO_MEMORY;
        return nullptr;
    }
    PcmFormat format;
    if (mpg123_open_handle(mh, stream) != MPG123_OK || !first_frame_decodes(mh, format)) {
        mpg123_delete(mh);
        std::fclose(stream);
        error = TAMBRO_ERR_FORMAT;
        return nullptr;
    }
    auto decoder = std::unique_ptr<Decoder>(new Decoder(mh, stream, format));
    decoder->title_ = title_of(mh);
    return decoder;
}

Decoder::Decoder(mpg123_handle *handle, std::FILE *file, PcmFormat format)
    : handle_(handle), file_(file), format_(format) {}

Decoder::~Decoder() {
    mpg123_delete(handle_);
    std::fclose(file_);
}

std::int64_t Decoder::length() const {
    const off_t frames = mpg123_length(handle_);
    return frames < 0 ? -1 : static_cast<std::int64_t>(frames);
}

std::ptrdiff_t Decoder::read(std::int16_t *pcm, std::size_t frames) {
    const std::size_t frame_bytes = sizeof(std::int16_t) * static_cast<std::size_t>(format_.channels);
    std::size_t done = 0;
    const int result = mpg123_read(handle_, pcm, frames * frame_bytes, &done);
    switch (result) {
    case MPG123_OK:
    case MPG123_DONE:
        return static_cast<std::ptrdiff_t>(done / frame_bytes);
    case MPG123_NEW_FORMAT: {
        PcmFormat now;
        int encoding = 0;
        mpg123_getformat(handle_, &now.rate, &now.channels, &encoding);
        if (now != format_) return -1;
        return static_cast<std::ptrdiff_t>(done / frame_bytes);
    }
    default:
        return -1;
    }
}

bool Decoder::seek(std::int64_t frame) { return mpg123_seek(handle_, static_cast<off_t>(frame), SEEK_SET) >= 0; }

}  // namespace tambro
