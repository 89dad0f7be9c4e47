// HandOff: how a caller gives a command to an output's own thread. The
// caller waits until the thread has taken the command, which is when an old
// source is no longer read; the thread takes it between two blocks of its
// own work, so neither side waits for a write to the device. How the thread
// is woken (an eventfd its poll watches, a Windows event) is the backend's:
// send() calls the backend's ring with the lock held.
#ifndef TAMBRO_SOUND_OUTPUTS_HAND_OFF_H
#define TAMBRO_SOUND_OUTPUTS_HAND_OFF_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "pcm_format.h"
#include "source.h"

namespace tambro {

// What the threaded backends hand over: play `source` in `format`, stop,
// or end the thread.
struct OutputCommand {
    enum class Kind { play, stop, quit } kind;
    PcmFormat format;
    Source *source;
};

template <class Command>
class HandOff {
public:
    explicit HandOff(Command initial) : command_(initial) {}

    // The caller's side: hands `command` over, rings, and returns once the
    // output's thread has taken it.
    template <class Ring>
    void send(const Command &command, Ring &&ring) noexcept {
        std::unique_lock lock(mutex_);
        command_ = command;
        ++sent_;
        waiting_.store(true, std::memory_order_relaxed);
        ring();
        wake_.notify_one();
        taken_.wait(lock, [this] { return handled_ == sent_; });
    }

    // The output's thread: whether a command waits, without the lock, so
    // that a long piece of work can stop early for it.
    bool waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

    // The output's thread: runs `handle` on the command that waits, if any,
    // with the lock held, then lets the caller go. False when none waited.
    template <class Handle>
    bool take(Handle &&handle) {
        const std::lock_guard lock(mutex_);
        if (handled_ == sent_) return false;
        waiting_.store(false, std::memory_order_relaxed);
        handle(command_);
        handled_ = sent_;
        taken_.notify_one();
        return true;
    }

    // The output's thread, when it has nothing else to wait on: blocks
    // until a command waits.
    void wait() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return handled_ != sent_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable taken_;
    std::condition_variable wake_;
    Command command_;
    std::uint64_t sent_ = 0;
    std::uint64_t handled_ = 0;
    std::atomic<bool> waiting_{false};
};

}  // namespace tambro

#endif
