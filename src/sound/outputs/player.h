// Player: the one state machine of the outputs that write to a device of
// their own (ALSA, WASAPI), run on the output's thread. It owns what every
// such output does alike: taking the commands, the sound and its format,
// what was given and not yet heard, the retry policy, and the cycle of a
// lost device: rewound by what was queued and unheard, waiting, reopened,
// playing. The Device is the backend's part, only what differs:
//
//   bool open(PcmFormat)        a stream for the format, ready to be filled
//                               (an open one of that format is kept); false
//                               when none answers
//   Fill fill(Feed &)           writes what room there is, pulled from the
//                               feed, and starts the stream the first time
//   Drain drain(Clock::duration &left)
//                               after the sound's end: whether its tail
//                               still plays, and about how long
//   void drop()                 silence at once: what is queued is dropped,
//                               the stream kept for the next sound
//   void close()                the stream and the device let go
//   Clock::duration silence()   how long a playing stream may go without
//                               room before it counts as lost (an engine
//                               that stopped, which has played nothing
//                               since it last made room);
//                               Clock::duration::max() never
//
// How the thread waits (a poll set, an event handle) is the backend's too:
// it waits on the bell, on the device's readiness while wants_room(), and
// for timeout(), then calls on_command(), on_room() and on_timer().
#ifndef TAMBRO_SOUND_OUTPUTS_PLAYER_H
#define TAMBRO_SOUND_OUTPUTS_PLAYER_H

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "outputs/backoff.h"
#include "outputs/hand_off.h"
#include "outputs/unheard.h"
#include "pcm_format.h"
#include "source.h"

namespace tambro {

using PlayerClock = std::chrono::steady_clock;

// What a fill came to: `more` when the device took what it could and waits
// for room (or a command waits); `over` once the sound has ended and its
// tail is queued; `stalled` when the device cannot take anything now but
// is not lost (suspended), to be tried again on the backoff; `lost` when it
// is gone.
enum class Fill { more, over, stalled, lost };

// After the sound's end: its tail still plays, all of it has, or the device
// went before it had.
enum class Drain { playing, done, lost };

// How a device pulls the sound, and tells what it holds of it. Valid only
// during the Device call it is given to.
class Feed {
public:
    Feed(HandOff<OutputCommand> &commands, Source *source, Unheard &unheard, long rate)
        : commands_(commands), source_(source), unheard_(unheard), rate_(rate) {}

    // Renders up to `frames` frames into `pcm`, and returns how many: fewer
    // when the sound ends (ended() then), none when a command waits (held()
    // then: the device writes nothing more of this sound).
    std::size_t render(std::int16_t *pcm, std::size_t frames) {
        std::size_t got = 0;
        held_ = !commands_.reading([&] { got = source_->render(pcm, frames); });
        if (held_) return 0;
        if (got < frames) ended_ = true;
        if (got > 0) unheard_.wrote(got, PlayerClock::now());
        return got;
    }
    bool ended() const { return ended_; }
    bool held() const { return held_; }

    // The device's count, now, of frames it was given and has not played
    // yet, and whether it is playing them.
    void queued(std::uint64_t frames, bool playing) { unheard_.timing(frames, playing, PlayerClock::now()); }

    // Everything given and not yet heard is gone (a prepare after a
    // suspend): the sound goes back by it. The device drops what it held of
    // it, its own buffer too.
    void dropped() { lost(false); }

    // The output is gone with all it held: the sound goes back by what was
    // given and not yet heard, to be given again from there. False when it
    // had `ended` and all of it was heard: it is over. (The sound server's
    // output, which is no Device, keeps its place by this too.)
    bool lost(bool ended, PlayerClock::time_point heard_until = PlayerClock::now()) {
        const std::uint64_t unheard = unheard_.at(heard_until);
        unheard_.restart(rate_);
        if (ended && unheard == 0) return false;
        // With a command waiting the source is let go anyway.
        commands_.reading([&] { source_->rewind(static_cast<std::size_t>(unheard)); });
        return true;
    }

private:
    HandOff<OutputCommand> &commands_;
    Source *source_;
    Unheard &unheard_;
    const long rate_;
    bool ended_ = false;
    bool held_ = false;
};

template <class Device>
class Player {
public:
    using Clock = PlayerClock;

    // No sound; a sound waiting for a device to answer; a sound the device
    // plays; its tail playing out.
    enum class State { idle, waiting, playing, draining };

    Player(HandOff<OutputCommand> &commands, Device &device) : commands_(commands), device_(device) {}

    State state() const { return state_; }
    bool quitting() const { return quitting_; }

    // Whether the thread's wait includes the device's readiness for more.
    bool wants_room() const { return state_ == State::playing && !stalled_; }

    // How long the thread's wait may last from `now`; nullopt for ever.
    std::optional<Clock::duration> timeout(Clock::time_point now) const {
        if (!due_) return std::nullopt;
        return std::max(*due_ - now, Clock::duration::zero());
    }

    // The bell rang: the latest command is taken, and its device work done.
    void on_command() {
        const std::optional<OutputCommand> command = commands_.take();
        if (!command) return;
        // From here on the old source is not read: a command's first work
        // is to silence what plays.
        if (state_ == State::playing || state_ == State::draining) device_.drop();
        source_ = nullptr;
        due_.reset();
        state_ = State::idle;
        switch (command->kind) {
        case OutputCommand::Kind::play:
            source_ = command->source;
            format_ = command->format;
            backoff_.reset();
            open();  // a new sound tries a lost device at once
            break;
        case OutputCommand::Kind::stop:
            break;
        case OutputCommand::Kind::quit:
            device_.close();
            quitting_ = true;
            break;
        }
    }

    // The device has room for more.
    void on_room() {
        if (state_ != State::playing || stalled_) return;
        Feed feed(commands_, source_, unheard_, format_.rate);
        const Fill filled = device_.fill(feed);
        switch (filled) {
        case Fill::more:
            if (!feed.held()) {
                filled_at_ = Clock::now();
                due_ = after(device_.silence());
            }
            break;
        case Fill::over:
            state_ = State::draining;
            check_drain();
            break;
        case Fill::stalled:
            stalled_ = true;
            due_ = Clock::now() + backoff_.next();
            break;
        case Fill::lost:
            lose();
            break;
        }
    }

    // The wait ran out: whatever was due now is done.
    void on_timer() {
        if (!due_ || Clock::now() < *due_) return;
        due_.reset();
        switch (state_) {
        case State::waiting:
            open();
            break;
        case State::playing:
            if (stalled_) {
                stalled_ = false;
                on_room();
            } else {
                lose(filled_at_);  // no room for that long: the engine has stopped
            }
            break;
        case State::draining:
            check_drain();
            break;
        case State::idle:
            break;
        }
    }

    // The system's default output has changed: a sound moves there at once,
    // from where it was heard; with none, the next one opens there.
    void on_moved() {
        switch (state_) {
        case State::idle:
            device_.close();
            break;
        case State::waiting:
            open();
            break;
        case State::playing:
        case State::draining:
            keep_place(Clock::now());
            device_.close();
            if (source_ == nullptr) {
                state_ = State::idle;
            } else {
                open();
            }
            break;
        }
    }

    // Nothing can be waited on any more: silence, and the commands answered
    // until the quit, without spinning.
    void on_broken() {
        device_.close();
        source_ = nullptr;
        state_ = State::idle;
        due_.reset();
        while (!quitting_) {
            commands_.wait();
            if (const std::optional<OutputCommand> command = commands_.take()) {
                quitting_ = command->kind == OutputCommand::Kind::quit;
            }
        }
    }

private:
    Clock::time_point after(Clock::duration wait) const {
        return wait == Clock::duration::max() ? Clock::time_point::max() : Clock::now() + wait;
    }

    void open() {
        unheard_.restart(format_.rate);
        stalled_ = false;
        if (!device_.open(format_)) {
            device_.close();
            state_ = State::waiting;
            due_ = Clock::now() + backoff_.next();
            return;
        }
        backoff_.reset();
        state_ = State::playing;
        on_room();  // the first fill starts the stream
    }

    // Polled while the tail plays: the device says about how long is left.
    void check_drain() {
        Clock::duration left{};
        switch (device_.drain(left)) {
        case Drain::playing:
            due_ = Clock::now() +
                   std::clamp<Clock::duration>(left, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
            break;
        case Drain::done:
            device_.drop();
            source_ = nullptr;
            state_ = State::idle;
            due_.reset();
            break;
        case Drain::lost:
            lose();
            break;
        }
    }

    // The source goes back by what the device was given and never played;
    // a sound that had ended and was all heard is over.
    void keep_place(Clock::time_point heard_until) {
        if (source_ == nullptr) {
            unheard_.restart(format_.rate);
            return;
        }
        Feed feed(commands_, source_, unheard_, format_.rate);
        if (!feed.lost(state_ == State::draining, heard_until)) source_ = nullptr;
    }

    // The device is gone under the sound, which was heard until
    // `heard_until`: it waits, on the backoff, for one to answer again.
    void lose(Clock::time_point heard_until = Clock::now()) {
        keep_place(heard_until);
        device_.close();
        stalled_ = false;
        if (source_ == nullptr) {
            state_ = State::idle;
            due_.reset();
            return;
        }
        state_ = State::waiting;
        due_ = Clock::now() + backoff_.next();
    }

    HandOff<OutputCommand> &commands_;
    Device &device_;
    State state_ = State::idle;
    bool stalled_ = false;  // playing, with the device unable to take more for now
    bool quitting_ = false;
    std::optional<Clock::time_point> due_;  // when on_timer has work
    Clock::time_point filled_at_;           // the last fill of a device that still took more
    Source *source_ = nullptr;              // what plays or waits to; nullptr once over
    PcmFormat format_;
    Unheard unheard_;
    Backoff backoff_;
};

}  // namespace tambro

#endif
