// The terminal on standard input: held while this process is in its
// foreground, given back for a job-control stop and taken again on the
// continue, and given back exactly as it was found by one function that
// serves every end of a run.
#ifndef TAMBRO_CONSOLE_POSIX_TERMINAL_H
#define TAMBRO_CONSOLE_POSIX_TERMINAL_H

namespace console::posix::terminal {

// True when standard input is this process's controlling terminal, the one
// that job control can give it.
bool controlling() noexcept;

// True when standard input is the controlling terminal and another process
// group has its foreground.
bool in_background() noexcept;

// When this process is in the terminal's foreground: the first time, saves
// its attributes; then turns off line editing, echo and the terminal's own
// keys (Ctrl+S, Ctrl+Q, Ctrl+V, Ctrl+O, the suspend key) so that every key
// reaches the reader, leaves the signal keys as the user had them, and
// discards what was typed before, for the shell or anyone else. True when
// the terminal is held.
//
// In the background it changes nothing, and a terminal held until then
// counts as given back: its new foreground owns it now. After restore() it
// is never taken again. Not for handlers: the key reader takes the terminal
// again when a handler tells it that the process has been continued.
bool take() noexcept;

// True while the terminal is held. Async-signal-safe.
bool held() noexcept;

// Puts the saved attributes back and discards unread input, for a while:
// take() can take the terminal again. Does nothing when it is not held.
// Async-signal-safe.
void give_back() noexcept;

// The end of a run: gives the terminal back as give_back() does, for good.
// Idempotent and async-signal-safe.
void restore() noexcept;

}  // namespace console::posix::terminal

#endif
