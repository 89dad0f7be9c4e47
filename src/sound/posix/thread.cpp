// The POSIX set-up of the library's threads: async signals kept off them,
// and an alternate signal stack on each.
#include "thread.h"

#include "common/posix/alternate_stack.h"
#include "common/posix/fault_signals.h"

namespace tambro {

namespace {

// Room for a handler that formats a report and reads the process's map of
// loaded images, above what the system asks for a handler's frame.
constexpr std::size_t handler_room = 64 * 1024;

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept { common::posix::block_all_but_faults(saved_); }

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

ThreadSetup::ThreadSetup() noexcept {
    const common::posix::AlternateStack stack = common::posix::open_alternate_stack(handler_room);
    memory_ = stack.memory;
    length_ = stack.length;
}

ThreadSetup::~ThreadSetup() {
    common::posix::AlternateStack stack{memory_, length_};
    common::posix::close_alternate_stack(stack);
}

}  // namespace tambro
