// The test build's fault on a new library thread (see thread.h), for tests
// of the fault report on a thread the library starts itself:
//
//   TAMBRO_THREAD_FAULT=stack|segv
//       stack: unbounded recursion, into the thread's stack guard
//       segv:  a read through a bad pointer
//   TAMBRO_THREAD_FAULT_DELAY=<ms>   how long the thread runs first (default 0)
//
// The faults are exported by name, so that a test can find where each lies
// and check the place of a report against it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "thread.h"

extern "C" {
__declspec(dllexport) __attribute__((noinline)) std::size_t thread_fault_recurse(std::size_t depth,
                                                                                 volatile char *caller);
__declspec(dllexport) __attribute__((noinline)) void thread_fault_segv();
}

// Each frame hands its own to the next, so that none can be folded away.
std::size_t thread_fault_recurse(std::size_t depth, volatile char *caller) {
    volatile char frame[256];
    frame[0] = caller[0];
    if (depth == 0) return 0;
    const std::size_t below = thread_fault_recurse(depth - 1, frame);
    frame[1] = static_cast<char>(below);
    return below + static_cast<std::size_t>(frame[1]);
}

void thread_fault_segv() {
    const volatile int *volatile bad = reinterpret_cast<const volatile int *>(std::uintptr_t{16});
    (void)*bad;
}

namespace tambro {

void fault_if_asked() noexcept {
    const char *kind = std::getenv("TAMBRO_THREAD_FAULT");
    if (kind == nullptr) return;
    if (const char *delay = std::getenv("TAMBRO_THREAD_FAULT_DELAY")) {
        Sleep(static_cast<DWORD>(std::strtoul(delay, nullptr, 10)));
    }
    if (std::strcmp(kind, "stack") == 0) {
        volatile char start[1] = {0};
        (void)thread_fault_recurse(SIZE_MAX, start);
    }
    if (std::strcmp(kind, "segv") == 0) thread_fault_segv();
}

}  // namespace tambro
