// The POSIX set-up of the library's threads: async signals kept off them,
// and an alternate signal stack on each.
#include "thread.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tambro {

namespace {

// Room for a handler that formats a report and reads the process's map of
// loaded images, above what the system asks for a handler's frame.
constexpr std::size_t handler_room = 64 * 1024;

}  // namespace

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

ThreadSetup::ThreadSetup() noexcept {
    std::size_t length = handler_room;
    const long wanted = sysconf(_SC_SIGSTKSZ);
    if (wanted > 0) length += static_cast<std::size_t>(wanted);
    void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = length;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, length);
        return;
    }
    memory_ = memory;
    length_ = length;
}

ThreadSetup::~ThreadSetup() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, length_);
}

}  // namespace tambro
