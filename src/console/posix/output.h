// Writing to standard output, one checked piece at a time.
#ifndef TAMBRO_CONSOLE_POSIX_OUTPUT_H
#define TAMBRO_CONSOLE_POSIX_OUTPUT_H

#include <cstddef>

namespace console::posix::output {

// Writes all `size` bytes to `fd`: resumes after a signal and after a partial
// write, and waits for a non-blocking descriptor to become writable. False
// on an error or a write that makes no progress. Async-signal-safe.
bool write_all(int fd, const void *data, std::size_t size) noexcept;

// How long an end of a run waits for its output to be taken: long enough for
// a terminal or pipe that is merely slow, short enough that one which never
// drains cannot hold the process.
constexpr int end_wait_ms = 500;

// For the ends of a run: one write, tried only once `fd` can take it within
// `wait_ms`, so that a stalled terminal or an unread pipe cannot keep the
// process from ending. True when everything was written. Async-signal-safe.
bool write_once(int fd, const void *data, std::size_t size, int wait_ms) noexcept;

}  // namespace console::posix::output

#endif
