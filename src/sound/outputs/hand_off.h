// HandOff: how a caller gives a command to an output's own thread without
// ever waiting on a device. The thread reads the playing source only inside
// reading(), under the hand-off's lock, and never once a command waits. So a
// caller that has recorded its command under that lock knows that the old
// source is no longer read, and goes on at once: it waits at most for one
// block of decoding to finish. The thread takes the command afterwards and
// does the device's part of it (a drop, a close, a reconnect) on its own
// time, however long the device takes. How the thread is woken (an eventfd
// its poll watches, a Windows event) is the backend's ring.
#ifndef TAMBRO_SOUND_OUTPUTS_HAND_OFF_H
#define TAMBRO_SOUND_OUTPUTS_HAND_OFF_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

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
    HandOff() = default;

    // The caller's side: records `command` in place of any that the thread
    // has not taken yet, and rings. From its return on, the source of any
    // earlier command is not read again. Never waits for the thread's device
    // work, only for a block of decoding under way.
    template <class Ring>
    void send(const Command &command, Ring &&ring) noexcept {
        {
            const std::lock_guard lock(mutex_);
            command_ = command;
            ++sent_;
            waiting_.store(true, std::memory_order_relaxed);
        }
        ring();
        wake_.notify_one();
    }

    // The output's thread: whether a command waits, without the lock, so
    // that a long piece of work can stop early for it.
    bool waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

    // The output's thread: the latest command, if one waits; it is taken.
    std::optional<Command> take() {
        const std::lock_guard lock(mutex_);
        if (taken_ == sent_) return std::nullopt;
        taken_ = sent_;
        waiting_.store(false, std::memory_order_relaxed);
        return command_;
    }

    // The output's thread: runs `use`, which may call the source it was
    // last given, unless a command waits; false then, and `use` is not run.
    // A caller's send() waits while `use` runs, so `use` is a block of
    // decoding, never a device call.
    template <class Use>
    bool reading(Use &&use) {
        const std::lock_guard lock(mutex_);
        if (taken_ != sent_) return false;
        use();
        return true;
    }

    // The output's thread, when it has nothing else to wait on: blocks
    // until a command waits.
    void wait() {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return taken_ != sent_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    Command command_{};
    std::uint64_t sent_ = 0;
    std::uint64_t taken_ = 0;
    std::atomic<bool> waiting_{false};
};

}  // namespace tambro

#endif
