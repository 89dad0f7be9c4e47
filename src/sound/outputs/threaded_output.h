// ThreadedOutput: the Output of every backend that plays on a thread of its
// own, which is all of them. The Output is only the caller's side: a
// command recorded in the Link that it shares with the thread, and a
// bounded wait for the thread at its end (output_thread.h). Everything else
// is the thread's, owned by the work it was started with, so that a thread
// let go at the end still has all it touches.
#ifndef TAMBRO_SOUND_OUTPUTS_THREADED_OUTPUT_H
#define TAMBRO_SOUND_OUTPUTS_THREADED_OUTPUT_H

#include <memory>
#include <utility>

#include "outputs/hand_off.h"
#include "outputs/output.h"
#include "outputs/output_thread.h"

namespace tambro {

// What an Output and its thread share, kept alive by both: the commands,
// and the bell that wakes the thread for one (posix/bell.h, windows/bell.h).
template <class Bell>
struct Link {
    HandOff<OutputCommand> commands;
    Bell bell;

    void send(const OutputCommand &command) noexcept {
        commands.send(command, [this] { bell.ring(); });
    }
};

template <class Bell>
class ThreadedOutput final : public Output {
public:
    // `thread` runs the output's work on `link`'s commands.
    ThreadedOutput(std::shared_ptr<Link<Bell>> link, OutputThread thread)
        : link_(std::move(link)), thread_(std::move(thread)) {}

    // The thread drops what is queued and closes the device as it takes the
    // quit; a thread stuck in a device call is not waited for past the bound.
    ~ThreadedOutput() override {
        link_->send({OutputCommand::Kind::quit, {}, nullptr});
        thread_.end_within(thread_end_wait);
    }

    void play(PcmFormat format, Source &source) override { link_->send({OutputCommand::Kind::play, format, &source}); }
    void stop() noexcept override { link_->send({OutputCommand::Kind::stop, {}, nullptr}); }

private:
    const std::shared_ptr<Link<Bell>> link_;
    OutputThread thread_;
};

}  // namespace tambro

#endif
