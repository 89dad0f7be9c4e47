// The test build's fault on a new library thread (see thread.h), for tests
// of the fault report on a thread the library starts itself:
//
//   TAMBRO_THREAD_FAULT=<kind>   a kind of tests/faults/faults.h, e.g. stack
//       (unbounded recursion, into the thread's stack guard) or segv
//   TAMBRO_THREAD_FAULT_DELAY=<ms>   how long the thread runs first (default 0)
#include <cstdlib>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "faults.h"
#include "thread.h"

namespace tambro {

void fault_if_asked() noexcept {
    const char *kind = std::getenv("TAMBRO_THREAD_FAULT");
    if (kind == nullptr) return;
    if (const char *delay = std::getenv("TAMBRO_THREAD_FAULT_DELAY")) {
        Sleep(static_cast<DWORD>(std::strtoul(delay, nullptr, 10)));
    }
    faults::raise(kind);
}

}  // namespace tambro
