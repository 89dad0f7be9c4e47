// OutputThread: the thread an output plays on, and how its end is waited
// for. An Output's end waits for its thread a bounded time only: a thread
// that is still inside a device call then (a card that blocks, a server
// that hangs) is let go, finishes the call and tears itself down on its own,
// and the process's end never waits for it. Everything such a thread
// touches is its own or shared with it by reference count, never the
// Output's; and the library's code stays mapped while it lives: on POSIX
// the library is linked not to be unloaded (-z nodelete), on Windows the
// thread holds a reference to the module and ends with
// FreeLibraryAndExitThread.
#ifndef TAMBRO_SOUND_OUTPUTS_OUTPUT_THREAD_H
#define TAMBRO_SOUND_OUTPUTS_OUTPUT_THREAD_H

#include <chrono>
#include <functional>
#include <memory>

namespace tambro {

// How long an Output's end waits for its thread, at most.
inline constexpr std::chrono::milliseconds thread_end_wait{200};

class OutputThread {
public:
    OutputThread() noexcept = default;

    // Runs `work` on a new thread, set up as start_thread's are (thread.h).
    // What `work` holds is destroyed on that thread, before it counts as
    // ended. Throws std::system_error when no thread can be started.
    explicit OutputThread(std::function<void()> work);

    // A thread not waited for by then is let go.
    ~OutputThread();
    OutputThread(OutputThread &&other) noexcept;
    OutputThread &operator=(OutputThread &&other) noexcept;

    // Waits until the thread has ended, for `bound` at most; one that has
    // not ended by then is let go to end by itself. True when it had ended.
    bool end_within(std::chrono::milliseconds bound) noexcept;

private:
    struct Handle;  // the platform's: posix/ or windows/output_thread.cpp
    std::unique_ptr<Handle> handle_;
};

}  // namespace tambro

#endif
