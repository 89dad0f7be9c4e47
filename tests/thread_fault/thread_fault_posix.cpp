// The test build's fault on a new library thread (see thread.h), for tests
// of the fault report on a thread the library starts itself:
//
//   TAMBRO_THREAD_FAULT=<kind>   a kind of tests/faults/faults.h, e.g. stack
//       (unbounded recursion, into the thread's stack guard) or segv
//   TAMBRO_THREAD_FAULT_DELAY=<ms>   how long the thread does its own work
//       first (default 0). The sound server's thread starts at TAMBRO_Init,
//       which waits for it to connect: the fault must come in the middle of
//       that work, not before it. A timer thread sends the library's thread a
//       signal, and the fault happens in its handler, on the library's
//       thread and its own stack.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "faults.h"
#include "thread.h"

namespace {

void sleep_ms(long ms) {
    timespec length{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

const char *kind = nullptr;

}  // namespace

namespace tambro {

void fault_if_asked() noexcept {
    kind = std::getenv("TAMBRO_THREAD_FAULT");
    if (kind == nullptr) return;
    const char *delay = std::getenv("TAMBRO_THREAD_FAULT_DELAY");
    const long delay_ms = delay != nullptr ? std::strtol(delay, nullptr, 10) : 0;
    if (delay_ms <= 0) faults::raise(kind);

    // Only the first thread faults; a thread started later runs as usual.
    static bool armed = false;
    if (armed) return;
    armed = true;
    struct sigaction action {};
    action.sa_handler = [](int) { faults::raise(kind); };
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
