// The Windows set-up of the library's threads: the stack kept back for the
// report of a stack overflow.
#include "thread.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tambro {

namespace {

// Without it the exception comes with almost no stack left to report it.
constexpr ULONG stack_kept_for_overflow = 32 * 1024;

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept = default;
AsyncSignalsBlocked::~AsyncSignalsBlocked() = default;

ThreadSetup::ThreadSetup() noexcept {
    ULONG reserve = stack_kept_for_overflow;
    SetThreadStackGuarantee(&reserve);
}

ThreadSetup::~ThreadSetup() = default;

}  // namespace tambro
