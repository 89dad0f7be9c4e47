// The fallback output, ALSA's default device through alsa-lib, for when no
// sound server answers. The device is opened non-blocking and one thread of
// the Output's own polls its descriptors together with the eventfd bell
// that rings for each command (player.h runs the states; this file is the
// device's part). The source decodes a chunk into a buffer of ours, which
// is written as the device makes room for it.
//
// A device that fails is not the end of the sound. An underrun is
// prepared away in place; a suspended device is resumed, or prepared and
// the sound rewound by what it held; a device that is gone (unplugged, its
// server or file gone: any other error) is closed, and opened again by
// name on the backoff for as long as a sound waits for it, which then goes
// on from where it was last heard.

// alsa/error.h declares snd_lib_error_set_local after its own extern "C"
// block has closed: without one around the whole the name would not link.
extern "C" {
#include <alsa/asoundlib.h>
}
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <vector>

#include "outputs/backends.h"
#include "outputs/player.h"
#include "outputs/posix/bell.h"
#include "outputs/threaded_output.h"
#include "thread.h"

namespace tambro {
namespace {

using Clock = PlayerClock;

constexpr char device_name[] = "default";

// 50 ms of sound per chunk and per period: the thread wakes 20 times a
// second while a sound plays. A stop never waits for a write, so the
// chunk is as long as the CPU wants: at 25 ms the thread woke and wrote
// twice as often for 15% more CPU (bench/README.md). The device holds four
// periods, so that a thread held up for less than 150 ms is not heard; a
// stop drops what the device holds at once, whatever its length.
constexpr long chunks_per_second = 20;
constexpr unsigned period_us = 50'000;
constexpr unsigned buffer_us = 200'000;
// MPEG audio is at most 48 kHz stereo: one chunk of it, allocated with the
// Output, so that the thread never mallocs while it plays.
constexpr std::size_t chunk_samples = 48'000 / chunks_per_second * 2;

// alsa-lib's messages (a failed open, a write to a file that is gone) are
// for its own programs, never for our caller's terminal.
void say_nothing(const char *, int, const char *, int, const char *, va_list) {}

// Keeps alsa-lib quiet on the calling thread for its lifetime. The handler
// is per thread: the program's own use of ALSA, if any, is left alone.
class QuietAlsa {
public:
    QuietAlsa() noexcept : saved_(snd_lib_error_set_local(say_nothing)) {}
    ~QuietAlsa() { snd_lib_error_set_local(saved_); }
    QuietAlsa(const QuietAlsa &) = delete;
    QuietAlsa &operator=(const QuietAlsa &) = delete;

private:
    snd_local_error_handler_t saved_;
};

int open_pcm(snd_pcm_t **pcm) { return snd_pcm_open(pcm, device_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); }

// S16 at the sound's own rate and channels; the device's plugins convert
// what the card cannot take. Playback starts with the first period written.
int configure(snd_pcm_t *pcm, PcmFormat format) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned buffer = buffer_us;
    unsigned period = period_us;
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err >= 0) err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if (err >= 0) err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16);
    if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(format.channels));
    if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(format.rate), 0);
    if (err >= 0) err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, nullptr);
    if (err >= 0) err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, nullptr);
    if (err >= 0) err = snd_pcm_hw_params(pcm, hw);
    if (err < 0) return err;

    snd_pcm_uframes_t period_frames = 0;
    snd_pcm_hw_params_get_period_size(hw, &period_frames, nullptr);
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    err = snd_pcm_sw_params_current(pcm, sw);
    if (err >= 0) err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period_frames);
    if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, period_frames);
    if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
    if (err >= 0) err = snd_pcm_prepare(pcm);
    return err;
}

// The device's part of the player: one PCM, opened by name, set up for the
// sound that plays, and the chunk being written to it.
class AlsaDevice {
public:
    // Takes over `pcm`, opened, when there is one.
    explicit AlsaDevice(snd_pcm_t *pcm) {
        // Room for the descriptors a device polls on is made here, not on
        // the thread as it plays.
        fds_.reserve(16);
        if (pcm != nullptr) adopt(pcm);
    }
    ~AlsaDevice() { close(); }
    AlsaDevice(const AlsaDevice &) = delete;
    AlsaDevice &operator=(const AlsaDevice &) = delete;

    bool open(PcmFormat format) {
        clear_chunk();
        recovered_ = false;
        if (pcm_ != nullptr && configured_ == format) return true;
        if (pcm_ != nullptr && configured_ != PcmFormat{}) close();  // another format: set up anew
        if (pcm_ == nullptr) {
            snd_pcm_t *pcm = nullptr;
            if (open_pcm(&pcm) < 0) return false;
            adopt(pcm);
        }
        if (configure(pcm_, format) < 0) return false;
        configured_ = format;
        channels_ = static_cast<std::size_t>(format.channels);
        rate_ = format.rate;
        chunk_frames_ = std::min(static_cast<std::size_t>(format.rate / chunks_per_second), chunk_samples / channels_);
        return true;
    }

    // Renders and writes until the device is full, the sound is over or a
    // command waits.
    Fill fill(Feed &feed) {
        for (;;) {
            if (written_ == filled_) {
                if (ending_) {
                    // The tail plays out, even of a sound shorter than what
                    // starts the device.
                    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
                    clear_chunk();
                    return Fill::over;
                }
                filled_ = feed.render(chunk_.data(), chunk_frames_);
                written_ = 0;
                if (feed.held()) return Fill::more;
                ending_ = feed.ended();
                continue;
            }
            const snd_pcm_sframes_t done =
                snd_pcm_writei(pcm_, chunk_.data() + written_ * channels_, filled_ - written_);
            if (done == -EAGAIN) break;
            if (done < 0) {
                const Fill recovered = recover(static_cast<int>(done), feed);
                if (recovered != Fill::more) return recovered;
                continue;
            }
            written_ += static_cast<std::size_t>(done);
            recovered_ = false;
        }
        tell_queued(feed);
        return Fill::more;
    }

    Drain drain(Clock::duration &left) {
        snd_pcm_sframes_t delay = 0;
        const snd_pcm_state_t state = snd_pcm_state(pcm_);
        if (state == SND_PCM_STATE_XRUN || state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_SETUP) {
            return Drain::done;  // played to its end
        }
        if (state == SND_PCM_STATE_DISCONNECTED || snd_pcm_delay(pcm_, &delay) < 0) return Drain::lost;
        if (delay <= 0) return Drain::done;
        left = std::chrono::microseconds(delay * 1'000'000 / rate_);
        return Drain::playing;
    }

    // What the device holds for the last sound is dropped, not played out:
    // on a card at once. A device that cannot be prepared again is closed,
    // to be opened anew by the next sound.
    void drop() {
        clear_chunk();
        if (pcm_ == nullptr || configured_ == PcmFormat{}) return;
        if (snd_pcm_drop(pcm_) < 0 || snd_pcm_prepare(pcm_) < 0) close();
    }

    void close() {
        clear_chunk();
        if (pcm_ == nullptr) return;
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        configured_ = PcmFormat{};
        device_fds_ = 0;
    }

    // A card's clock that stops is silence, not loss: nothing is timed out.
    static Clock::duration silence() { return Clock::duration::max(); }

    // The thread's poll set: the bell, and the device's own descriptors when
    // `device`.
    std::vector<pollfd> &poll_set(int bell, bool device) {
        fds_.resize(1);
        fds_[0] = {bell, POLLIN, 0};
        if (device && pcm_ != nullptr) {
            fds_.resize(1 + device_fds_);
            const int got = snd_pcm_poll_descriptors(pcm_, fds_.data() + 1, device_fds_);
            fds_.resize(1 + static_cast<std::size_t>(std::max(got, 0)));
        }
        return fds_;
    }

    // After the poll: whether the device has room, or an error to meet.
    bool has_room() {
        if (pcm_ == nullptr || fds_.size() < 2) return false;
        unsigned short events = 0;
        if (snd_pcm_poll_descriptors_revents(pcm_, fds_.data() + 1, static_cast<unsigned>(fds_.size() - 1), &events) <
            0) {
            return true;  // the write finds out what is wrong
        }
        return (events & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }

private:
    // An underrun is prepared away, a suspend resumed, or prepared when the
    // device cannot resume; what the device held and never played is played
    // again. A second failure before anything was written again counts as
    // a device gone, so that one which fails at once every time is waited
    // for, not spun on.
    Fill recover(int error, Feed &feed) {
        // Whatever comes next, the sound's place is what the device played.
        tell_unplayed(feed);
        if (recovered_) return Fill::lost;
        recovered_ = true;
        if (error == -ESTRPIPE) {
            const int resumed = snd_pcm_resume(pcm_);
            if (resumed == -EAGAIN) {
                recovered_ = false;  // not a failure: the system wakes it still
                return Fill::stalled;
            }
            // A plugin without a resume of its own answers 0 and stays
            // suspended.
            if (resumed == 0 && snd_pcm_state(pcm_) != SND_PCM_STATE_SUSPENDED) return Fill::more;
            if (snd_pcm_prepare(pcm_) < 0) return Fill::lost;
            forget_unplayed(feed);
            return Fill::more;
        }
        if (error == -EPIPE) {
            if (snd_pcm_prepare(pcm_) < 0) return Fill::lost;
            forget_unplayed(feed);  // an underrun with frames still held loses them
            return Fill::more;
        }
        return Fill::lost;
    }

    // What was given and not yet heard: what the device holds, and the part
    // of the chunk not written yet.
    void tell_queued(Feed &feed) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) < 0) return;
        const bool running = snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING;
        feed.queued(static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0)) + (filled_ - written_), running);
    }

    // After a fault the device's status says what it held and never played,
    // and it plays nothing more of it until it is written again.
    void tell_unplayed(Feed &feed) {
        snd_pcm_status_t *status = nullptr;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm_, status) < 0) return;  // the last count stands
        const snd_pcm_sframes_t delay = snd_pcm_status_get_delay(status);
        feed.queued(static_cast<std::uint64_t>(std::max<snd_pcm_sframes_t>(delay, 0)) + (filled_ - written_), false);
    }

    // The device has let go of what it held: the sound goes back by it, and
    // the chunk, part of it, is rendered anew.
    void forget_unplayed(Feed &feed) {
        feed.dropped();
        clear_chunk();
    }

    void clear_chunk() {
        filled_ = written_ = 0;
        ending_ = false;
    }

    void adopt(snd_pcm_t *pcm) {
        pcm_ = pcm;
        configured_ = PcmFormat{};
        recovered_ = false;
        const int count = snd_pcm_poll_descriptors_count(pcm_);
        device_fds_ = static_cast<unsigned>(std::max(count, 0));
        if (fds_.capacity() < 1 + device_fds_) fds_.reserve(1 + device_fds_);
    }

    snd_pcm_t *pcm_ = nullptr;
    unsigned device_fds_ = 0;
    PcmFormat configured_;  // what the open device is set up for, if anything
    std::size_t channels_ = 0;
    long rate_ = 0;
    std::vector<pollfd> fds_;
    std::array<std::int16_t, chunk_samples> chunk_{};
    std::size_t chunk_frames_ = 0;
    std::size_t filled_ = 0;   // frames rendered into chunk_
    std::size_t written_ = 0;  // of those, written to the device
    bool ending_ = false;      // chunk_ is the sound's last
    bool recovered_ = false;   // since the last frames written
};

using AlsaLink = Link<Bell>;

// The output's thread, from the Output's start to the quit, or past the
// Output when a device call holds it.
void serve(AlsaLink &link, AlsaDevice &device) {
    const QuietAlsa quiet;
    Player<AlsaDevice> player(link.commands, device);
    while (!player.quitting()) {
        std::vector<pollfd> &fds = device.poll_set(link.bell.fd(), player.wants_room());
        const std::optional<Clock::duration> timeout = player.timeout(Clock::now());
        const int timeout_ms = timeout ? static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                             std::chrono::ceil<std::chrono::milliseconds>(*timeout).count(), 60'000))
                                       : -1;
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            player.on_broken();
            break;
        }
        if (fds[0].revents != 0) {
            link.bell.clear();
            player.on_command();
            continue;  // the poll set is the new state's
        }
        if (player.wants_room() && device.has_room()) player.on_room();
        player.on_timer();
    }
}

}  // namespace

std::unique_ptr<Output> open_alsa() {
    const QuietAlsa quiet;
    snd_pcm_t *pcm = nullptr;
    if (open_pcm(&pcm) < 0) return nullptr;
    std::unique_ptr<AlsaDevice> device;
    std::shared_ptr<AlsaLink> link;
    try {
        device = std::make_unique<AlsaDevice>(pcm);
    } catch (...) {
        snd_pcm_close(pcm);
        throw;
    }
    link = std::make_shared<AlsaLink>();
    if (link->bell.fd() < 0) return nullptr;
    OutputThread thread([link, device = std::shared_ptr<AlsaDevice>(std::move(device))] { serve(*link, *device); });
    return std::make_unique<ThreadedOutput<Bell>>(std::move(link), std::move(thread));
}

}  // namespace tambro
