// Keeps asynchronous signals off the library's threads.
#ifndef TAMBRO_SOUND_SIGNALS_BLOCKED_H
#define TAMBRO_SOUND_SIGNALS_BLOCKED_H

#if !defined(_WIN32)
#include <csignal>
#endif

namespace tambro {

#if defined(_WIN32)

// Windows delivers console control events on a thread of its own and has no
// asynchronous signals to block.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() noexcept {}
    ~AsyncSignalsBlocked() {}
    AsyncSignalsBlocked(const AsyncSignalsBlocked &) = delete;
    AsyncSignalsBlocked &operator=(const AsyncSignalsBlocked &) = delete;
};

#else

// Blocks every asynchronous signal in the calling thread for its lifetime.
// Threads created meanwhile (ours, and the sound server client's) inherit
// the mask, so a program's Ctrl+C and terminal signals always reach the
// program's own threads; faults stay unblocked so they are still reported.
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

#endif

}  // namespace tambro

#endif
