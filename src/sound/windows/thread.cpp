// The Windows set-up of the library's threads: the stack kept back for the
// report of a stack overflow.
#include "thread.h"

#include "common/windows/stack_guarantee.h"

namespace tambro {

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept = default;
AsyncSignalsBlocked::~AsyncSignalsBlocked() = default;

ThreadSetup::ThreadSetup() noexcept { common::windows::keep_stack_for_overflow(); }

ThreadSetup::~ThreadSetup() = default;

}  // namespace tambro
