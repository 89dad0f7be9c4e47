// Unheard: how much of what a sound gave a stream has not been heard yet,
// so that when the stream is lost with seconds queued at the server, the
// next stream plays that part again instead of skipping it. Fed the
// server's timing info now and then; between two, the server plays at the
// sound's own pace. Pure: the caller gives the times.
#ifndef TAMBRO_SOUND_OUTPUTS_UNHEARD_H
#define TAMBRO_SOUND_OUTPUTS_UNHEARD_H

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tambro {

class Unheard {
public:
    using Clock = std::chrono::steady_clock;

    explicit Unheard(long rate = 0) : rate_(rate) {}

    // A new sound on the stream, or a new stream: nothing written yet.
    void restart(long rate) { *this = Unheard(rate); }

    // `frames` more were written at `now`. Until the first timing info,
    // playback counts from the first write.
    void wrote(std::uint64_t frames, Clock::time_point now) {
        if (written_ == 0 && !timed_) snapshot_ = {0, 0, true, now};
        written_ += frames;
    }

    // The server's timing info, as of `now`: `queued` frames of this sound
    // written and not yet heard (the stream's buffer and the sink's
    // latency), `playing` when the sink was passing them on.
    void timing(std::uint64_t queued, bool playing, Clock::time_point now) {
        snapshot_ = {std::min(queued, written_), written_, playing, now};
        timed_ = true;
    }

    // Frames written and not yet heard at `now`: between none and all.
    std::uint64_t at(Clock::time_point now) const {
        if (written_ == 0) return 0;
        std::int64_t left = static_cast<std::int64_t>(snapshot_.queued + (written_ - snapshot_.written));
        if (snapshot_.playing && now > snapshot_.at) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - snapshot_.at).count();
            left -= static_cast<std::int64_t>(us * rate_ / 1'000'000);
        }
        return static_cast<std::uint64_t>(std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(written_)));
    }

    std::uint64_t written() const { return written_; }

private:
    struct Snapshot {
        std::uint64_t queued = 0;
        std::uint64_t written = 0;  // written_ when it was taken
        bool playing = false;
        Clock::time_point at;
    };

    long rate_;
    std::uint64_t written_ = 0;
    bool timed_ = false;
    Snapshot snapshot_;
};

}  // namespace tambro

#endif
