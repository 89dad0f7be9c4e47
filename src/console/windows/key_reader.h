// The background key reader: takes every event off the console input queue
// and counts the key presses among them.
#ifndef TAMBRO_CONSOLE_WINDOWS_KEY_READER_H
#define TAMBRO_CONSOLE_WINDOWS_KEY_READER_H

#include <atomic>
#include <cstdint>
#include <windows.h>

namespace console::windows::key_reader {

// Switches mouse reporting off on `in` when it is on, leaving the other
// input mode bits as they are. Fails harmlessly when `in` is no console.
void mouse_off(HANDLE in) noexcept;

// Starts the reader on `in`, counting into `count`. It takes nothing off the
// queue until begin(), so that what was typed before the start can be
// flushed first. The reader runs until the process ends. False when no
// thread could be started.
bool start(HANDLE in, std::atomic<std::uint32_t> &count) noexcept;

// Lets the reader begin reading.
void begin() noexcept;

}  // namespace console::windows::key_reader

#endif
