// The end guard on Windows: the claimant named by its thread id.
#include "end_guard.h"

#include <atomic>
#include <windows.h>

namespace console::end_guard {

namespace {

// The id of the thread that claimed the end; 0 while none has. Windows
// never gives a thread the id 0.
std::atomic<DWORD> owner{0};

}  // namespace

Claim claim() noexcept {
    const DWORD me = GetCurrentThreadId();
    DWORD expected = 0;
    if (owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel)) return Claim::won;
    return expected == me ? Claim::taken_by_me : Claim::taken;
}

bool claimed() noexcept { return owner.load(std::memory_order_acquire) != 0; }

void park() noexcept {
    for (;;) Sleep(INFINITE);
}

}  // namespace console::end_guard
