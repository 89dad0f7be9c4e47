// Recorder: what the sound output actually played, with when it arrived.
//
// Records a source of the server named by PULSE_SERVER (by default the
// monitor of the tests' null sink "out") as 48 kHz 16-bit stereo in
// fragments of 5 ms, on a thread of its own, from construction until stop().
// When TAMBRO_TEST_FIFO names a FIFO (the device of the tests' ALSA
// configuration, which writes 48 kHz 16-bit stereo into it), the default
// recorder plays the sound card instead: it takes 5 ms from the FIFO every
// 5 ms, at the sound's own pace, and hears silence when nothing is there.
// Every frame is kept, and so is the time each fragment reached this
// process, on the steady clock (CLOCK_MONOTONIC), so that it can be set
// against a time taken just before a call.
//
// Thread-safe: any thread may query while the recording runs; a query sees
// what has arrived so far.
#ifndef TAMBRO_TEST_RECORDER_H
#define TAMBRO_TEST_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"

struct pa_simple;

namespace tambro::test {

class Recorder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned rate = 48000;
    static constexpr unsigned channels = 2;

    // Connects and starts recording. Throws std::runtime_error, with the
    // server's reason, when it cannot. `source` nullptr: the tests' output,
    // as above. `server` nullptr: the one PULSE_SERVER names; a test whose
    // player must not see PULSE_SERVER names its server here instead.
    explicit Recorder(const char *source = nullptr, const char *server = nullptr);

    // Stops.
    ~Recorder();

    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Ends the recording (within a fragment) and joins the thread; what was
    // recorded stays to be queried. Harmless when called again.
    void stop();

    // Why the recording ended early, such as the server gone; empty while
    // it runs or after a plain stop().
    std::string error() const;

    // Everything recorded so far.
    Audio audio() const;

    // The frames that arrived in [from, to).
    Audio audio(Clock::time_point from, Clock::time_point to) const;

    // Frames recorded so far.
    std::size_t frames() const;

    // When a frame arrived. The frames of a fragment are spread back from
    // the fragment's arrival at the sample rate, the last arriving with it.
    Clock::time_point arrival(std::size_t frame) const;

    // The first frame that arrived at or after `time`; frames() when none
    // has yet.
    std::size_t first_frame_after(Clock::time_point time) const;

    // The arrival of the first frame after `after` in which some channel
    // exceeds `level_dbfs` in magnitude: the onset of a sound started at
    // `after`. Nothing when none has arrived yet.
    std::optional<Clock::time_point> onset(Clock::time_point after, double level_dbfs) const;

    // As onset(), but waits up to `timeout` for it to arrive.
    std::optional<Clock::time_point> wait_for_onset(Clock::time_point after, double level_dbfs,
                                                    Clock::duration timeout) const;

    // The arrival of the last frame above `level_dbfs`: silence followed
    // it. Nothing when no frame was ever above it.
    std::optional<Clock::time_point> last_above(double level_dbfs) const;

    // Waits until frames that arrived at or after `time` are in, so that a
    // query covers everything up to it. False when the recording ended first.
    bool wait_until(Clock::time_point time) const;

private:
    struct Fragment {
        std::size_t end_frame;  // one past its last frame
        Clock::time_point arrival;
    };

    void run();
    bool read_fragment(std::vector<std::int16_t> &fragment, std::string &error);
    bool read_fifo(std::vector<std::int16_t> &fragment);
    Clock::time_point arrival_locked(std::size_t frame) const;
    std::size_t first_frame_after_locked(Clock::time_point time) const;
    std::optional<std::size_t> first_above_locked(std::size_t from, double level_dbfs) const;

    pa_simple *stream_ = nullptr;
    int fifo_ = -1;                       // or this
    Clock::time_point next_take_;         // the FIFO's pace
    std::vector<unsigned char> pending_;  // read from the FIFO, not yet taken
    bool flowing_ = false;                // the last fragment was full
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::int16_t> samples_;  // interleaved
    std::vector<Fragment> fragments_;
    bool running_ = true;
    bool stopping_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace tambro::test

#endif
