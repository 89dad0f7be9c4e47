// An alternate signal stack for one of the library's threads.
#ifndef TAMBRO_SOUND_SIGNAL_STACK_H
#define TAMBRO_SOUND_SIGNAL_STACK_H

#include <cstddef>

namespace tambro {

// Gives the calling thread an alternate signal stack for its lifetime, so
// that a program's fault handler (run with SA_ONSTACK) can still report a
// stack overflow on this thread instead of the kernel ending the process
// unseen. The stack is per thread and not inherited: every thread of ours
// makes its own. Without memory for it the thread simply runs without one.
class SignalStack {
public:
    SignalStack() noexcept;
    ~SignalStack();
    SignalStack(const SignalStack &) = delete;
    SignalStack &operator=(const SignalStack &) = delete;

private:
    void *memory_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace tambro

#endif
