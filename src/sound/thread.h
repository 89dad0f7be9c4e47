// start_thread: the one way the library starts a thread, so that every
// thread of ours is set up alike.
#ifndef TAMBRO_SOUND_THREAD_H
#define TAMBRO_SOUND_THREAD_H

#include <csignal>
#include <thread>
#include <utility>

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

// Runs `work` on a new thread. The mask is set before the thread exists
// (it inherits it), so no signal can land on it in between. Throws
// std::system_error when no thread can be started.
template <class F>
std::thread start_thread(F &&work) {
    const AsyncSignalsBlocked blocked;
    return std::thread([work = std::forward<F>(work)]() mutable { work(); });
}

}  // namespace tambro

#endif
