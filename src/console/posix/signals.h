// Control signals and faults: every one of them ends the run once, with the
// terminal given back first.
#ifndef TAMBRO_CONSOLE_POSIX_SIGNALS_H
#define TAMBRO_CONSOLE_POSIX_SIGNALS_H

#include <csignal>
#include <cstdint>

namespace console::posix::signals {

// Installs the handlers, keeping the old actions for remove():
// - SIGINT, SIGQUIT, SIGHUP, SIGTERM write "^C" and a line end, give the
//   terminal back and end the process by the same signal, so that the shell
//   sees the true status. One that the process inherited as ignored stays
//   ignored.
// - the fault signals (common/posix/fault_signals.h: SIGSEGV, SIGBUS,
//   SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS) end the run with a run-time
//   error report (fault_number()) on whatever thread they happen.
void install() noexcept;

// Puts the old actions back.
void remove() noexcept;

// Gives the calling thread an alternate signal stack, so that a stack
// overflow on it can still be reported. For our own threads; undo with
// release_thread() before a thread other than the main one ends.
void prepare_thread() noexcept;
void release_thread() noexcept;

// The control signals, for threads that leave them to the main thread.
void control_set(sigset_t &set) noexcept;

// The run-time error number for a fault (run_error.h's table): SIGSEGV and
// SIGBUS an access violation (a stack overflow when `stack_overflow`),
// SIGFPE by its code, SIGTRAP a breakpoint, any other signal its own number.
std::int32_t fault_number(int signal, int code, bool stack_overflow) noexcept;

}  // namespace console::posix::signals

#endif
