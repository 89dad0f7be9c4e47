// The one end of a run. A fault, a run-time error and a control signal or
// event can meet (two threads faulting at once, Ctrl+C during a report); the
// first to claim the end reports and ends the process, every later one
// stands aside. Each platform's end_guard.cpp realises it; on POSIX it is
// async-signal-safe throughout.
#ifndef TAMBRO_CONSOLE_END_GUARD_H
#define TAMBRO_CONSOLE_END_GUARD_H

namespace console::end_guard {

enum class Claim {
    won,          // the caller ends the run
    taken,        // another thread is ending it
    taken_by_me,  // the caller is ending it already: a fault inside the end
};

Claim claim() noexcept;

// True once any end has been claimed.
bool claimed() noexcept;

// Waits for the thread that claimed the end to finish the process. Never
// returns: returning from a fault handler would run the fault again.
[[noreturn]] void park() noexcept;

}  // namespace console::end_guard

#endif
