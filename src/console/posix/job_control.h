// Job control, as a shell's user expects of a full-screen program: a stop
// (SIGTSTP) gives the terminal back first and then stops the process; a
// continue (SIGCONT) in the foreground takes the terminal again, or for the
// first time when the process started in the background.
#ifndef TAMBRO_CONSOLE_POSIX_JOB_CONTROL_H
#define TAMBRO_CONSOLE_POSIX_JOB_CONTROL_H

#include <csignal>

namespace console::posix::job_control {

// Installs the handlers of SIGTSTP and SIGCONT, keeping the old actions for
// remove(). A SIGTSTP that the process inherited as ignored stays ignored.
// The terminal's own suspend key stays a key (see terminal.h).
void install() noexcept;

// Puts the old actions back.
void remove() noexcept;

// Adds the job-control signals handled here to `set`, for threads that
// leave them to the main thread.
void add_signals(sigset_t &set) noexcept;

}  // namespace console::posix::job_control

#endif
