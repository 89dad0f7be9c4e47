// Opening a sound file for the decoder, the one place where the library
// meets the platform's file calls.
#ifndef TAMBRO_SOUND_DECODING_FILE_H
#define TAMBRO_SOUND_DECODING_FILE_H

namespace tambro::file {

// A descriptor for reading `name`, which must be a regular file; -1 when it
// cannot be opened or is anything else. Never blocks.
int open_regular(const char *name);

void close(int fd);

}  // namespace tambro::file

#endif
