// An alternate signal stack for the calling thread, so that a stack
// overflow on it can still be reported: the stack is per thread and not
// inherited, so every thread of the program's and the library's sets up its
// own.
#ifndef TAMBRO_COMMON_POSIX_ALTERNATE_STACK_H
#define TAMBRO_COMMON_POSIX_ALTERNATE_STACK_H

#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <unistd.h>

namespace common::posix {

struct AlternateStack {
    void *memory = nullptr;
    std::size_t length = 0;
};

// `room` for the handler above what the system asks for a handler's frame.
// Without memory for it, nothing: the thread simply runs without.
inline AlternateStack open_alternate_stack(std::size_t room) noexcept {
    std::size_t length = room;
    const long wanted = sysconf(_SC_SIGSTKSZ);
    if (wanted > 0) length += static_cast<std::size_t>(wanted);
    void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return {};
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = length;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, length);
        return {};
    }
    return {memory, length};
}

// Switches the calling thread's alternate stack off and frees it; harmless
// on an empty one.
inline void close_alternate_stack(AlternateStack &stack) noexcept {
    if (stack.memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(stack.memory, stack.length);
    stack = {};
}

}  // namespace common::posix

#endif
