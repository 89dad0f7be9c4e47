// The signals a fault raises, and the one way a thread blocks every other
// asynchronous signal. The console's handler table installs a report for
// each of these, and every mask that the program or the library sets must
// leave exactly these open: a fault while one of them is blocked kills the
// process without a report, and may leave the terminal in key mode.
#ifndef TAMBRO_COMMON_POSIX_FAULT_SIGNALS_H
#define TAMBRO_COMMON_POSIX_FAULT_SIGNALS_H

#include <csignal>
#include <pthread.h>

namespace common::posix {

inline constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS};

// Blocks every signal but the faults in the calling thread; the mask it
// had goes into `saved`, for pthread_sigmask(SIG_SETMASK, ...) to put back.
// Async-signal-safe.
inline void block_all_but_faults(sigset_t &saved) noexcept {
    sigset_t all;
    sigfillset(&all);
    for (const int fault : fault_signals) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
}

}  // namespace common::posix

#endif
