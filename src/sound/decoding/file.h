// Opening a sound file for the decoder, the one place where the library
// meets the platform's file calls.
#ifndef TAMBRO_SOUND_DECODING_FILE_H
#define TAMBRO_SOUND_DECODING_FILE_H

#include <cstddef>
#include <cstdint>

namespace tambro::file {

// A descriptor for reading `name`, which must be a regular file; -1 when it
// cannot be opened or is anything else. Never blocks.
int open_regular(const char *name);

void close(int fd);

// Reads up to `bytes` at the file's offset: the bytes read, 0 at its end, -1
// on an error.
std::ptrdiff_t read(int fd, void *into, std::size_t bytes);

// Moves the file's offset as lseek(2) does: the new offset, or -1.
std::int64_t seek(int fd, std::int64_t offset, int whence);

// What a write to the file changes: its size and the time of its last
// change, as the platform keeps it.
struct Version {
    std::int64_t size = -1;
    std::int64_t modified = 0;

    friend bool operator==(const Version &, const Version &) = default;
};

// The file's version now; false when it cannot be read.
bool version(int fd, Version &out);

}  // namespace tambro::file

#endif
