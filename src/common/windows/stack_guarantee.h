// The stack kept back on a thread for the report of a stack overflow on it:
// without it the exception comes with almost no stack left to report it.
// Call first thing on every thread of the program's and the library's.
#ifndef TAMBRO_COMMON_WINDOWS_STACK_GUARANTEE_H
#define TAMBRO_COMMON_WINDOWS_STACK_GUARANTEE_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace common::windows {

// Enough for the filter, the report and the console calls of the end, after
// the guard page is gone.
inline constexpr ULONG stack_kept_for_overflow = 32 * 1024;

inline void keep_stack_for_overflow() noexcept {
    ULONG size = stack_kept_for_overflow;
    SetThreadStackGuarantee(&size);
}

}  // namespace common::windows

#endif
