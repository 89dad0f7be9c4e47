// The seam of the library's test builds (thread.h): the first thread the
// library starts faults as the environment asks, alike on POSIX and Windows,
// for tests of the fault report on a thread the library starts itself:
//
//   TAMBRO_THREAD_FAULT=<kind>   a kind of tests/faults/faults.h, e.g. stack
//       (unbounded recursion, into the thread's stack guard) or segv
//   TAMBRO_THREAD_FAULT_DELAY=<ms>   when: 0 (the default) at once, before
//       the thread's own work; otherwise that long after the thread
//       started, in the middle of its work. The output's thread starts
//       within TAMBRO_Init, which may wait on it: the thread goes on with its
//       work meanwhile, and when the time comes it is interrupted wherever
//       it is, and the fault happens there, on that thread and its own
//       stack (platform.h).
//
// A thread the library starts later runs as usual.
#include <atomic>
#include <cstdlib>

#include "faults.h"
#include "platform.h"
#include "thread.h"

namespace {

const char *kind = nullptr;  // set before any fault_now()

}  // namespace

namespace thread_fault {

void fault_now() noexcept { faults::raise(kind); }

}  // namespace thread_fault

namespace tambro {

void fault_if_asked() noexcept {
    const char *asked = std::getenv("TAMBRO_THREAD_FAULT");
    if (asked == nullptr) return;
    static std::atomic<bool> taken{false};
    if (taken.exchange(true)) return;
    kind = asked;
    const char *delay = std::getenv("TAMBRO_THREAD_FAULT_DELAY");
    const long delay_ms = delay != nullptr ? std::strtol(delay, nullptr, 10) : 0;
    if (delay_ms <= 0) {
        thread_fault::fault_now();
    } else {
        thread_fault::interrupt_later(delay_ms);
    }
}

}  // namespace tambro
