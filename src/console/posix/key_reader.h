// The background key reader: the only writer of the count of key presses.
#ifndef TAMBRO_CONSOLE_POSIX_KEY_READER_H
#define TAMBRO_CONSOLE_POSIX_KEY_READER_H

#include <atomic>
#include <cstdint>

namespace console::posix::key_reader {

// Starts a thread that reads every byte the terminal on standard input
// delivers while the terminal is held, and counts the key presses among
// them. It blocks while there is nothing to read, reads nothing while the
// process is in the background, and ends when the terminal hangs up or
// stop() is called. False when the thread could not be started.
bool start(std::atomic<std::uint32_t> &count) noexcept;

// Tells the reader that the process has been continued: it takes the
// terminal (again) when the process is in its foreground, and reads keys
// from then on. Async-signal-safe; harmless when no reader runs.
void continued() noexcept;

// Ends the thread and waits for it, so that nothing reads standard input
// once the terminal is given back. Harmless when start() was not called.
void stop() noexcept;

}  // namespace console::posix::key_reader

#endif
