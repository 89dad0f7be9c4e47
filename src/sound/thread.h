// start_thread: the one way the library starts a thread, so that every
// thread of ours is set up alike.
#ifndef TAMBRO_SOUND_THREAD_H
#define TAMBRO_SOUND_THREAD_H

#include <thread>
#include <utility>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>

#include "signal_stack.h"
#endif

namespace tambro {

// The test builds of the library (tests/thread_fault/, tests/windows/) fault
// here, on a new thread, when their environment asks; the real one does
// nothing.
#ifdef TAMBRO_THREAD_FAULTS
void fault_if_asked() noexcept;
#else
inline void fault_if_asked() noexcept {}
#endif

#if defined(_WIN32)

// Room kept on each of our threads for the program's report of a stack
// overflow: without it the exception comes with almost no stack left.
constexpr ULONG stack_kept_for_overflow = 32 * 1024;

// Runs `work` on a new thread, which first reserves the stack that a report
// of its own stack overflow needs. Windows delivers console control events
// on a thread of its own: there are no signals to keep off. Throws
// std::system_error when no thread can be started.
template <class F>
std::thread start_thread(F &&work) {
    return std::thread([work = std::forward<F>(work)]() mutable {
        ULONG reserve = stack_kept_for_overflow;
        SetThreadStackGuarantee(&reserve);
        fault_if_asked();
        work();
    });
}

#else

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

#endif

}  // namespace tambro

#endif
