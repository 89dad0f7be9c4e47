// The console screen buffer behind standard output: made the active one,
// its colours kept, and its output mode set for plain line output; given
// back as it was found by one function that serves every end of a run.
#ifndef TAMBRO_CONSOLE_WINDOWS_TERMINAL_H
#define TAMBRO_CONSOLE_WINDOWS_TERMINAL_H

#include <windows.h>

namespace console::windows::terminal {

// Output mode: processed output, wrap at the end of a line.
constexpr DWORD output_mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;

// Makes `out` the active screen buffer, sets the low eight bits of its
// attribute again and keeps them, and sets the output mode (the old one is
// not kept). When `out` is a file or a pipe every call fails, harmlessly.
void take(HANDLE out) noexcept;

// Puts the cursor where the console reports it and sets the kept colours
// again. Harmless when take() found no console, and when run twice.
void restore() noexcept;

}  // namespace console::windows::terminal

#endif
