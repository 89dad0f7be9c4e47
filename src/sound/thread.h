// start_thread: the one way the library starts a thread, so that every
// thread of ours is set up alike.
#ifndef TAMBRO_SOUND_THREAD_H
#define TAMBRO_SOUND_THREAD_H

#include <csignal>
#include <thread>
#include <utility>

#include "signal_stack.h"

namespace tambro {

// Blocks every asynchronous signal in the calling thread for its lifetime.
// Threads created meanwhile inherit the mask, so a program's Ctrl+C and
// terminal signals always reach the program's own threads; faults stay
// unblocked so they are still reported.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked &) = delete;
    AsyncSignalsBlocked &operator=(const AsyncSignalsBlocked &) = delete;

private:
    sigset_t saved_;
};

// The test build of the library (tests/thread_fault/) faults here, on a new
// thread, when its environment asks; the real one does nothing.
#ifdef TAMBRO_THREAD_FAULTS
void fault_if_asked() noexcept;
#else
inline void fault_if_asked() noexcept {}
#endif

// Runs `work` on a new thread. The mask is set before the thread exists
// (it inherits it), so no signal can land on it in between. The thread has
// an alternate signal stack of its own while it runs, so that a stack
// overflow on it is reported like one on the program's threads. Throws
// std::system_error when no thread can be started.
template <class F>
std::thread start_thread(F &&work) {
    const AsyncSignalsBlocked blocked;
    return std::thread([work = std::forward<F>(work)]() mutable {
        const SignalStack signal_stack;
        fault_if_asked();
        work();
    });
}

}  // namespace tambro

#endif
