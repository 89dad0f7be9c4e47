// The terminal on standard input: taken once at start-up, given back exactly
// as it was found by one function that serves every end of a run.
#ifndef TAMBRO_CONSOLE_POSIX_TERMINAL_H
#define TAMBRO_CONSOLE_POSIX_TERMINAL_H

namespace console::posix::terminal {

// When standard input is a terminal and this process is in its foreground:
// saves its attributes, then turns off line editing, echo and the
// terminal's own keys (Ctrl+S, Ctrl+Q, Ctrl+V, Ctrl+O, the suspend key) so
// that every key reaches the reader, leaves the signal keys as the user had
// them, and discards type-ahead. True when the terminal was taken.
bool take() noexcept;

// Puts the saved attributes back and discards unread input, so that no key
// is left for the shell. Idempotent and async-signal-safe; does nothing
// when take() did not take the terminal.
void restore() noexcept;

}  // namespace console::posix::terminal

#endif
