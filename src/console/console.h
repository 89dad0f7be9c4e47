// The console services the demo's main sequence relies on.
//
// This header is the whole interface between the main sequence and the
// platform: its realisation for a POSIX terminal lives in posix/, the one for
// the Windows console beside it in windows/, and main.cpp knows neither.
#ifndef TAMBRO_CONSOLE_CONSOLE_H
#define TAMBRO_CONSOLE_CONSOLE_H

#include <chrono>
#include <string_view>

namespace console {

// Takes the terminal (when standard input is one), starts the key reader and
// installs the control-signal, job-control and fault handlers. Started in
// the background, the program takes the terminal once it is brought to the
// foreground; a stop gives the terminal back until the program continues.
// Writes nothing. Call once, on the main thread, before anything else.
void start();

// Writes all of `bytes` to standard output, unbuffered, as one piece of
// output. A write that cannot transfer everything ends the run with
// run-time error 305 and does not return.
void write_out(std::string_view bytes);

// True once at least one key press has been recorded since start(); never
// blocks and consumes nothing.
bool key_pressed() noexcept;

// Sleeps the calling thread for the whole of `length`, signals or not.
void pause(std::chrono::milliseconds length);

// The normal end: gives the terminal back exactly as it was found, with no
// unread key left for the shell, and removes the handlers. The caller then
// ends the process with exit code 0.
void finish();

}  // namespace console

#endif
