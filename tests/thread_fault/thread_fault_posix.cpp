// The test build's fault on a new library thread (see thread.h), for tests
// of the fault report on a thread the library starts itself:
//
//   TAMBRO_THREAD_FAULT=stack|segv
//       stack: unbounded recursion, into the thread's stack guard
//       segv:  a read through a bad pointer
//   TAMBRO_THREAD_FAULT_DELAY=<ms>   how long the thread does its own work
//       first (default 0). The sound server's thread starts at TAMBRO_Init,
//       which waits for it to connect: the fault must come in the middle of
//       that work, not before it. A timer thread sends the library's thread a
//       signal, and the fault happens in its handler, on the library's
//       thread and its own stack.
//
// The faults are named functions, so that a test can find the place of the
// report with addr2line.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "thread.h"

extern "C" {
__attribute__((noinline)) void thread_fault_stack();
__attribute__((noinline)) void thread_fault_segv();
}

namespace {

// Each frame hands its own to the next, so that none can be folded away.
__attribute__((noinline)) std::size_t recurse(std::size_t depth, volatile char *caller) {
    volatile char frame[256];
    frame[0] = caller[0];
    if (depth == 0) return 0;
    const std::size_t below = recurse(depth - 1, frame);
    frame[1] = static_cast<char>(below);
    return below + static_cast<std::size_t>(frame[1]);
}

void sleep_ms(long ms) {
    timespec length{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

}  // namespace

void thread_fault_stack() {
    volatile char start[1] = {0};
    (void)recurse(SIZE_MAX, start);
}

void thread_fault_segv() {
    const volatile int *volatile bad = reinterpret_cast<const volatile int *>(std::uintptr_t{16});
    (void)*bad;
}

namespace tambro {

void fault_if_asked() noexcept {
    const char *kind = std::getenv("TAMBRO_THREAD_FAULT");
    if (kind == nullptr) return;
    static void (*fault)() = nullptr;
    if (std::strcmp(kind, "stack") == 0) fault = thread_fault_stack;
    if (std::strcmp(kind, "segv") == 0) fault = thread_fault_segv;
    if (fault == nullptr) return;
    const char *delay = std::getenv("TAMBRO_THREAD_FAULT_DELAY");
    const long delay_ms = delay != nullptr ? std::strtol(delay, nullptr, 10) : 0;
    if (delay_ms <= 0) fault();

    // Only the first thread faults; a thread started later runs as usual.
    static bool armed = false;
    if (armed) return;
    armed = true;
    struct sigaction action {};
    action.sa_handler = [](int) { fault(); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGURG, &action, nullptr);
    // Made while every asynchronous signal is still blocked here, so that
    // the timer thread never takes SIGURG itself.
    std::thread([target = pthread_self(), delay_ms] {
        sleep_ms(delay_ms);
        pthread_kill(target, SIGURG);
    }).detach();
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, SIGURG);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

}  // namespace tambro
