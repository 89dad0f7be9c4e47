// start_thread: the one way the library starts a thread, so that every
// thread of ours is set up alike. What that set-up is differs by platform:
// posix/thread.cpp and windows/thread.cpp.
#ifndef TAMBRO_SOUND_THREAD_H
#define TAMBRO_SOUND_THREAD_H

#include <cstddef>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace tambro {

// The test seam: called first on every thread the library starts. The real
// library's fault_hook.cpp does nothing; the test builds of the library put
// a file of their own in its place, which faults when the environment asks.
void fault_if_asked() noexcept;

// Blocks every asynchronous signal in the calling thread for its lifetime.
// Threads created meanwhile inherit the mask, so a program's Ctrl+C and
// terminal signals always reach the program's own threads; faults stay
// unblocked so they are still reported. Nothing to do on Windows, which
// delivers console control events on a thread of its own.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() noexcept;
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked &) = delete;
    AsyncSignalsBlocked &operator=(const AsyncSignalsBlocked &) = delete;

private:
#if !defined(_WIN32)
    sigset_t saved_;
#endif
};

// Held by each of our threads for its life, so that a stack overflow on it
// is reported like one on the program's threads: on POSIX an alternate
// signal stack of its own (the stack is per thread and not inherited), on
// Windows the stack kept back for the report. Without memory for it the
// thread simply runs without.
class ThreadSetup {
public:
    ThreadSetup() noexcept;
    ~ThreadSetup();
    ThreadSetup(const ThreadSetup &) = delete;
    ThreadSetup &operator=(const ThreadSetup &) = delete;

private:
    void *memory_ = nullptr;
    std::size_t length_ = 0;
};

// Runs `work` on a new thread. The signal mask is set before the thread
// exists (it inherits it), so no signal can land on it in between. Throws
// std::system_error when no thread can be started.
template <class F>
std::thread start_thread(F &&work) {
    const AsyncSignalsBlocked blocked;
    return std::thread([work = std::forward<F>(work)]() mutable {
        const ThreadSetup setup;
        fault_if_asked();
        work();
    });
}

}  // namespace tambro

#endif
