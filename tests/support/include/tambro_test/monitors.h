// Monitors: records the monitors of named sinks through whatever happens to
// the server, for the tests that kill, hang and restart it.
//
// Each source is recorded by a stream of its own that never follows
// anything (PA_STREAM_DONT_MOVE): when its sink goes away the stream ends
// instead of being moved to the default source (which follows the default
// sink, and so would hear whatever plays there). A stream that ends, or a
// server that goes away, is tried again every 20 ms for as long as the
// recording runs, so that a sink or a server that comes back is heard again
// within about that much of answering. Each fragment (5 ms, 48 kHz 16-bit
// stereo) is handed on with the time it reached this process on the steady
// clock (CLOCK_MONOTONIC), and so is each stream's start and end.
//
// Runs on the calling thread: run() returns once `stop_fd` becomes readable
// (a byte, or the end of a pipe whose writer has gone).
#ifndef TAMBRO_TEST_MONITORS_H
#define TAMBRO_TEST_MONITORS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tambro::test {

class Monitors {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned rate = 48000;
    static constexpr unsigned channels = 2;

    enum class Event : char { data = 'D', ready = 'R', lost = 'L' };

    // Told on the recording thread: a stream of `source` (an index into the
    // names given) became ready, ended, or brought `frames` frames.
    using Sink = std::function<void(Event, std::size_t source, Clock::time_point arrived, const std::int16_t *samples,
                                    std::size_t frames)>;

    Monitors(std::vector<std::string> sources, Sink sink, int stop_fd);
    ~Monitors();

    Monitors(const Monitors &) = delete;
    Monitors &operator=(const Monitors &) = delete;

    // Records until stopped; throws std::runtime_error when it cannot start.
    void run();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tambro::test

#endif
