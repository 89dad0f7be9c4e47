// The background key reader: the only writer of the count of key presses.
#ifndef TAMBRO_CONSOLE_POSIX_KEY_READER_H
#define TAMBRO_CONSOLE_POSIX_KEY_READER_H

#include <atomic>
#include <cstdint>

namespace console::posix::key_reader {

// Starts a thread that reads every byte the terminal on standard input
// delivers and counts the key presses among them. It blocks while there is
// nothing to read, and ends when the terminal hangs up or stop() is called.
// False when the thread could not be started.
bool start(std::atomic<std::uint32_t>& count) noexcept;

// Ends the thread and waits for it, so that nothing reads standard input
// once the terminal is given back. Harmless when start() was not called.
void stop() noexcept;

}  // namespace console::posix::key_reader

#endif
