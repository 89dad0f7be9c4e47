// What the recording double needs of its system, declared once and realised
// in posix.cpp and windows.cpp; the rest of the double (tambro_double.cpp)
// is the same on both.
#ifndef TAMBRO_TESTS_DOUBLE_PLATFORM_H
#define TAMBRO_TESTS_DOUBLE_PLATFORM_H

#include <cstddef>

namespace tambro_double {

// Writes the start of a log line into `line`: the time and the calling
// thread's id, each followed by a space. Returns its length.
int stamp(char *line, std::size_t size) noexcept;

// Appends one line to the log at `path`, opened at the first call, in one
// write, so that lines of several threads stay whole.
void append(const char *path, const char *line, std::size_t length) noexcept;

void sleep_ms(long ms) noexcept;

// Starts a thread of the double's own, set up as the library sets up its
// playback thread, that runs own_thread(); the caller does not wait for it.
void start_own_thread() noexcept;

// What that thread does, in tambro_double.cpp.
void own_thread() noexcept;

}  // namespace tambro_double

#endif
