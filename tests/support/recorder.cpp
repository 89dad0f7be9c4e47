/*
 * Captures 5 ms fragments of 48 kHz stereo on a background thread, from PulseAudio or from a paced
 * FIFO, and answers questions about what was heard and when. The constructor opens one of the two
 * inputs and starts run(), which reads a fragment without holding the mutex, then appends its
 * samples and arrival time together under it. The queries take the same mutex and turn times into
 * frames and back through the _locked helpers, which expect it to be held already. Waiting queries
 * sleep on arrived_, which run() signals for each fragment and once more when it ends.
 */
#include "tambro_test/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tambro_test/level.h"

namespace tambro::test {

namespace {

// 5 ms: small enough that a fragment's arrival says when its sound played.
constexpr std::size_t fragment_frames = Recorder::rate / 200;
constexpr std::size_t fragment_bytes = fragment_frames * Recorder::channels * sizeof(std::int16_t);

// Puts a level on the scale of the raw 16-bit samples, so that the scans can compare them
// unconverted.
double threshold(double level_dbfs) { return from_dbfs(level_dbfs) * 32768.0; }

}  // namespace

Recorder::Recorder(const char *source, const char *server) {
    // An explicit source goes to PulseAudio even when the FIFO is named; with the FIFO, `server`
    // is not used.
    if (const char *fifo = std::getenv("TAMBRO_TEST_FIFO"); source == nullptr && fifo != nullptr) {
        // Opened without waiting for a writer, and kept small, as a card's
        // buffer is: what is in it still plays after a stop.
        if (::mkfifo(fifo, 0600) != 0 && errno != EEXIST) throw std::runtime_error(std::string("mkfifo ") + fifo);
        fifo_ = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fifo_ < 0) throw std::runtime_error(std::string("cannot open ") + fifo + ": " + std::strerror(errno));
        ::fcntl(fifo_, F_SETPIPE_SZ, 4096);
        next_take_ = Clock::now();
        thread_ = std::thread(&Recorder::run, this);
        return;
    }
    if (source == nullptr) source = "out.monitor";
    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels)};
    // The largest 32-bit value leaves a setting to PulseAudio; only fragsize is set, so that data
    // comes in small pieces rather than large late ones.
    constexpr auto server_default = std::numeric_limits<std::uint32_t>::max();
    pa_buffer_attr attr{};
    attr.maxlength = server_default;
    attr.tlength = attr.prebuf = attr.minreq = server_default;  // playback only
    attr.fragsize = static_cast<std::uint32_t>(fragment_bytes);
    int err = 0;
    stream_ =
        pa_simple_new(server, "tambro test recorder", PA_STREAM_RECORD, source, "record", &spec, nullptr, &attr, &err);
    if (stream_ == nullptr) {
        if (server == nullptr) server = std::getenv("PULSE_SERVER");
        throw std::runtime_error(std::string("cannot record ") + source + " at " +
                                 (server != nullptr ? server : "the default server") + ": " + pa_strerror(err));
    }
    thread_ = std::thread(&Recorder::run, this);
}

Recorder::~Recorder() { stop(); }

void Recorder::stop() {
    {
        // The flag is set in a scope of its own: run() takes the mutex too, so joining with it
        // held would deadlock.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    // Only after the join, as the thread reads from the stream or FIFO without a lock. Clearing
    // both leaves a second call nothing to release.
    if (stream_ != nullptr) {
        pa_simple_free(stream_);
        stream_ = nullptr;
    }
    if (fifo_ >= 0) {
        ::close(fifo_);
        fifo_ = -1;
    }
}

bool Recorder::read_fragment(std::vector<std::int16_t> &fragment, std::string &error) {
    if (fifo_ >= 0) return read_fifo(fragment);
    int err = 0;
    if (pa_simple_read(stream_, fragment.data(), fragment_bytes, &err) < 0) {
        error = std::string("recording failed: ") + pa_strerror(err);
        return false;
    }
    return true;
}

// One fragment's worth every 5 ms: a card that finds nothing to play plays
// silence. But ALSA hands the FIFO whole periods, later than a card's own
// buffer would take them: a sound that is flowing and comes up short is
// waited for a little (the pace then goes on from there) rather than heard
// with gaps that no card would play. A partial frame waits for the rest.
bool Recorder::read_fifo(std::vector<std::int16_t> &fragment) {
    next_take_ += std::chrono::nanoseconds(1'000'000'000 / 200);
    // Far behind (this process held up): go on from now, as a card would.
    if (Clock::now() - next_take_ > std::chrono::milliseconds(100)) next_take_ = Clock::now();
    // A lag of up to 100 ms is made up: the sleep returns at once for a time already past, so
    // fragments are taken back to back until the pace is caught.
    std::this_thread::sleep_until(next_take_);
    const std::size_t had = pending_.size();
    pending_.resize(fragment_bytes);
    std::size_t have = had;
    // With no sound flowing the wait is zero, so one read that finds nothing gives silence.
    const auto give_up = Clock::now() + std::chrono::milliseconds(flowing_ ? 40 : 0);
    while (have < fragment_bytes) {
        const ssize_t got = ::read(fifo_, pending_.data() + have, fragment_bytes - have);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
        } else if (got == 0 || Clock::now() >= give_up) {
            break;  // no writer, or nothing more in time
        } else {
            pollfd wait{fifo_, POLLIN, 0};
            ::poll(&wait, 1, 2);
            next_take_ = Clock::now();
        }
    }
    flowing_ = have == fragment_bytes;
    const std::size_t frame_bytes = channels * sizeof(std::int16_t);
    // Whole frames only: 958 bytes give 956 to take, 239 frames, and 2 bytes stay in pending_ to
    // start the next fragment.
    const std::size_t taken = have / frame_bytes * frame_bytes;
    std::fill(fragment.begin(), fragment.end(), std::int16_t{0});
    std::memcpy(fragment.data(), pending_.data(), taken);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    pending_.resize(have - taken);
    return true;
}

void Recorder::run() {
    std::vector<std::int16_t> fragment(fragment_frames * channels);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        std::string error;
        if (!read_fragment(fragment, error)) {
            std::lock_guard lock(mutex_);
            error_ = error;
            break;
        }
        // Taken before the lock, so that a long query holding the mutex does not make the fragment
        // look late.
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), fragment.begin(), fragment.end());
        fragments_.push_back({samples_.size() / channels, now});
        arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    running_ = false;
    // Needed after a failure too: wait_until() has no timeout and would sleep on otherwise.
    arrived_.notify_all();
}

std::string Recorder::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::size_t Recorder::frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / channels;
}

Audio Recorder::audio() const {
    std::lock_guard lock(mutex_);
    Audio out{rate, channels, {}};
    out.samples.reserve(samples_.size());
    for (std::int16_t s : samples_) out.samples.push_back(static_cast<float>(s) / 32768.0f);
    return out;
}

Audio Recorder::audio(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    const std::size_t first = first_frame_after_locked(from);
    // A `to` before `from` gives an empty range rather than a negative length.
    const std::size_t end = std::max(first, first_frame_after_locked(to));
    Audio out{rate, channels, {}};
    out.samples.reserve((end - first) * channels);
    for (std::size_t i = first * channels; i < end * channels; ++i)
        out.samples.push_back(static_cast<float>(samples_[i]) / 32768.0f);
    return out;
}

Recorder::Clock::time_point Recorder::arrival(std::size_t frame) const {
    std::lock_guard lock(mutex_);
    return arrival_locked(frame);
}

// Finds the first fragment that ends beyond the frame and counts back from its last frame. In a
// second fragment ending at 480, frame 240 lies 239 frames back, about 4.98 ms before the arrival.
// With nothing recorded the result is the clock's epoch; a frame not yet recorded gets the latest
// arrival.
Recorder::Clock::time_point Recorder::arrival_locked(std::size_t frame) const {
    if (fragments_.empty()) return Clock::time_point{};
    auto it = std::upper_bound(fragments_.begin(), fragments_.end(), frame,
                               [](std::size_t f, const Fragment &g) { return f < g.end_frame; });
    if (it == fragments_.end()) return fragments_.back().arrival;
    const auto behind = static_cast<std::int64_t>(it->end_frame - 1 - frame);
    return it->arrival - std::chrono::nanoseconds(behind * 1'000'000'000 / rate);
}

std::size_t Recorder::first_frame_after(Clock::time_point time) const {
    std::lock_guard lock(mutex_);
    return first_frame_after_locked(time);
}

std::size_t Recorder::first_frame_after_locked(Clock::time_point time) const {
    // Fragments are appended as they arrive, so their times are in order.
    auto it = std::lower_bound(fragments_.begin(), fragments_.end(), time,
                               [](const Fragment &g, Clock::time_point t) { return g.arrival < t; });
    if (it == fragments_.end()) return samples_.size() / channels;
    const std::size_t start = it == fragments_.begin() ? 0 : std::prev(it)->end_frame;
    const auto early = std::chrono::duration_cast<std::chrono::nanoseconds>(it->arrival - time);
    // Rounded down, so the count does not reach back past `time`: 1 ms early is 48 frames, which
    // in a fragment ending at 480 gives frame 431.
    const auto behind = static_cast<std::size_t>(early.count() * rate / 1'000'000'000);
    // Held to this fragment's own frames: after a gap in arrivals, a time further back than the
    // fragment is long gives its first frame.
    return it->end_frame - 1 - std::min(behind, it->end_frame - 1 - start);
}

std::optional<std::size_t> Recorder::first_above_locked(std::size_t from, double level_dbfs) const {
    const double limit = threshold(level_dbfs);
    // Walks single samples, so either channel can pass the limit; dividing by the channel count
    // gives the frame.
    for (std::size_t i = from * channels; i < samples_.size(); ++i)
        if (std::abs(static_cast<double>(samples_[i])) > limit) return i / channels;
    return std::nullopt;
}

std::optional<Recorder::Clock::time_point> Recorder::onset(Clock::time_point after, double level_dbfs) const {
    std::lock_guard lock(mutex_);
    const auto frame = first_above_locked(first_frame_after_locked(after), level_dbfs);
    if (!frame) return std::nullopt;
    return arrival_locked(*frame);
}

std::optional<Recorder::Clock::time_point> Recorder::wait_for_onset(Clock::time_point after, double level_dbfs,
                                                                    Clock::duration timeout) const {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> frame;
    // Each wake-up scans only what arrived since the last.
    std::size_t from = first_frame_after_locked(after);
    arrived_.wait_for(lock, timeout, [&] {
        frame = first_above_locked(from, level_dbfs);
        from = std::max(from, samples_.size() / channels);
        return frame.has_value() || !running_;
    });
    // Decides the result instead of the wait's return value, which is also true when the recording
    // ended without a sound.
    if (!frame) return std::nullopt;
    return arrival_locked(*frame);
}

std::optional<Recorder::Clock::time_point> Recorder::last_above(double level_dbfs) const {
    std::lock_guard lock(mutex_);
    const double limit = threshold(level_dbfs);
    for (std::size_t i = samples_.size(); i-- > 0;)
        if (std::abs(static_cast<double>(samples_[i])) > limit) return arrival_locked(i / channels);
    return std::nullopt;
}

bool Recorder::wait_until(Clock::time_point time) const {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return !running_ || (!fragments_.empty() && fragments_.back().arrival >= time); });
    // Checked again because the wait also ends with the recording; a fragment late enough still
    // counts then.
    return !fragments_.empty() && fragments_.back().arrival >= time;
}

}  // namespace tambro::test
