// The console control handler: Ctrl+C, Ctrl+Break, closing the console,
// log-off and shut-down, all alike.
#ifndef TAMBRO_CONSOLE_WINDOWS_CONTROL_H
#define TAMBRO_CONSOLE_WINDOWS_CONTROL_H

namespace console::windows::control {

// On any control event the handler writes "^C" and the line end to standard
// output and leaves the event to the system's default handling, which ends
// the process.
void install() noexcept;

// Harmless when not installed.
void remove() noexcept;

}  // namespace console::windows::control

#endif
