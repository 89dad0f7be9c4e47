// The end guard on POSIX: the claimant named by its kernel thread id.
#include "end_guard.h"

#include <atomic>
#include <unistd.h>

namespace console::end_guard {

namespace {

// The kernel thread id of the claimant; 0 while nobody has claimed.
std::atomic<pid_t> claimant{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "used from signal handlers");

}  // namespace

Claim claim() noexcept {
    const pid_t me = gettid();
    pid_t expected = 0;
    if (claimant.compare_exchange_strong(expected, me)) return Claim::won;
    return expected == me ? Claim::taken_by_me : Claim::taken;
}

bool claimed() noexcept { return claimant.load() != 0; }

void park() noexcept {
    for (;;) pause();
}

}  // namespace console::end_guard
