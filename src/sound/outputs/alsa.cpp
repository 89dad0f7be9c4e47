// The fallback output, ALSA's default device through alsa-lib, for when no
// sound server answers. The device is opened non-blocking and one thread of
// the Output's own polls its descriptors together with an eventfd that
// rings for each command, so a play or stop is taken between two writes
// and never waits for one. The source decodes a chunk into a buffer of
// ours, which is written as the device makes room for it.
//
// A device that fails is not the end of the sound. An underrun or a
// suspend is recovered in place; a device that is gone (unplugged, its
// server or file gone: any other error) is closed, and opened again by
// name on a timer for as long as a sound waits for it, which then goes on
// from where it had been written to (what the device held and never played
// is lost: at most its buffer).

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
#include <string_view>
#include <thread>
#include <vector>

#include "outputs/backends.h"
#include "outputs/hand_off.h"
#include "outputs/posix/bell.h"
#include "thread.h"

namespace tambro {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// A gone device is tried again after this, then less and less often, but
// never less often than the last: a card that comes back is heard within
// about a quarter of a second, and the wait costs nothing to speak of.
constexpr Clock::duration first_retry = 100ms;
constexpr Clock::duration last_retry = 250ms;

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

int open_device(snd_pcm_t **pcm) { return snd_pcm_open(pcm, device_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); }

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

class AlsaOutput final : public Output {
public:
    // Takes over `pcm`, opened, and `bell`.
    AlsaOutput(snd_pcm_t *pcm, std::unique_ptr<Bell> bell) : bell_(std::move(bell)) {
        // The descriptors a device polls on are known once it is open; room
        // for them is made here, not on the thread.
        fds_.reserve(16);
        adopt(pcm);
        thread_ = start_thread([this] { run(); });
    }

    ~AlsaOutput() override {
        send({Command::Kind::quit, {}, nullptr});
        thread_.join();
        const QuietAlsa quiet;
        close_device();
    }

    void play(PcmFormat format, Source &source) override { send({Command::Kind::play, format, &source}); }
    void stop() noexcept override { send({Command::Kind::stop, {}, nullptr}); }

private:
    using Command = OutputCommand;

    // The caller's side: waits until the thread has taken the command,
    // which it does between two writes.
    void send(Command command) noexcept {
        commands_.send(command, [this] { bell_->ring(); });
    }

    // Everything below runs on the output's thread alone, once it runs.

    void run() {
        const QuietAlsa quiet;
        while (!quitting_) {
            const bool device = source_ != nullptr && ready();
            fds_.resize(1);
            fds_[0] = {bell_->fd(), POLLIN, 0};
            if (device) {
                fds_.resize(1 + device_fds_);
                const int got = snd_pcm_poll_descriptors(pcm_, fds_.data() + 1, device_fds_);
                fds_.resize(1 + static_cast<std::size_t>(std::max(got, 0)));
            }
            if (::poll(fds_.data(), fds_.size(), device ? -1 : timeout_ms()) < 0) continue;
            const bool rung = fds_[0].revents != 0;
            if (rung) {
                bell_->clear();
                commands_.take([this](const Command &command) { handle(command); });
            }
            if (quitting_) break;
            if (source_ == nullptr || !ready()) continue;
            // After a command, or a device opened just now, the descriptors
            // polled may not be this device's: the write finds out.
            if (!rung && device) {
                unsigned short events = 0;
                if (snd_pcm_poll_descriptors_revents(pcm_, fds_.data() + 1, static_cast<unsigned>(fds_.size() - 1),
                                                     &events) >= 0 &&
                    (events & (POLLOUT | POLLERR)) == 0) {
                    continue;
                }
            }
            write_what_fits();
        }
    }

    // With the hand-off's lock held: what the caller must see done before
    // it goes on, the old sound's end. Opening a device waits for the loop.
    void handle(const Command &command) {
        switch (command.kind) {
        case Command::Kind::play:
            source_ = command.source;
            format_ = command.format;
            chunk_frames_ = std::min(static_cast<std::size_t>(format_.rate / chunks_per_second),
                                     chunk_samples / static_cast<std::size_t>(format_.channels));
            break;
        case Command::Kind::stop:
            source_ = nullptr;
            break;
        case Command::Kind::quit:
            source_ = nullptr;
            quitting_ = true;
            break;
        }
        filled_ = written_ = 0;
        ending_ = false;
        drop();
        retry_at_ = Clock::now();  // a new sound tries a gone device at once
        retry_delay_ = first_retry;
    }

    // What the device holds for the last sound is dropped, not played out:
    // on a card at once. A suspended device that cannot be prepared yet is
    // prepared by the resume, on the timer.
    void drop() {
        if (pcm_ == nullptr || configured_ == PcmFormat{}) return;
        if (snd_pcm_drop(pcm_) < 0) {
            lose();
        } else if (snd_pcm_prepare(pcm_) == 0) {
            suspended_ = false;
        } else if (!suspended_) {
            lose();
        }
    }

    // Whether the device is open, set up for the sound and not suspended;
    // when it is not, tries to make it so if it is time to.
    bool ready() {
        const bool set_up = pcm_ != nullptr && configured_ == format_;
        if (set_up && !suspended_) return true;
        if (Clock::now() < retry_at_) return false;
        if (set_up) return resume();
        if (pcm_ != nullptr && configured_ != PcmFormat{}) close_device();  // another format: set up anew
        if (pcm_ == nullptr) {
            snd_pcm_t *pcm = nullptr;
            if (open_device(&pcm) < 0) {
                wait_longer();
                return false;
            }
            adopt(pcm);
        }
        if (configure(pcm_, format_) < 0) {
            lose();
            return false;
        }
        configured_ = format_;
        retry_delay_ = first_retry;
        return true;
    }

    // Renders and writes until the device is full, the sound is over or a
    // command waits.
    void write_what_fits() {
        const auto channels = static_cast<std::size_t>(format_.channels);
        while (source_ != nullptr && pcm_ != nullptr && !commands_.waiting()) {
            if (written_ == filled_) {
                if (ending_) {
                    end_of_sound();
                    return;
                }
                filled_ = source_->render(chunk_.data(), chunk_frames_);
                written_ = 0;
                ending_ = filled_ < chunk_frames_;
                continue;
            }
            const snd_pcm_sframes_t done =
                snd_pcm_writei(pcm_, chunk_.data() + written_ * channels, filled_ - written_);
            if (done == -EAGAIN) return;
            if (done < 0) {
                if (!recover(static_cast<int>(done))) return;
                continue;
            }
            written_ += static_cast<std::size_t>(done);
            recovered_ = false;
        }
    }

    // A natural end: the tail plays out, even of a sound shorter than what
    // starts the device.
    void end_of_sound() {
        source_ = nullptr;
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    }

    // An underrun is prepared away, a suspend resumed; false when the
    // device is not writable now. A second failure before anything was
    // written again counts as a device gone, so that one which fails at
    // once every time is waited for, not spun on.
    bool recover(int error) {
        if (recovered_) {
            lose();
            return false;
        }
        recovered_ = true;
        if (error == -ESTRPIPE) {
            suspended_ = true;
            return resume();
        }
        if (snd_pcm_recover(pcm_, error, 1) < 0) {
            lose();
            return false;
        }
        return true;
    }

    // The device's resume is tried on the timer while the system wakes it;
    // one that cannot resume starts over.
    bool resume() {
        const int err = snd_pcm_resume(pcm_);
        if (err == -EAGAIN) {
            wait_longer();
            return false;
        }
        if (err < 0 && snd_pcm_prepare(pcm_) < 0) {
            lose();
            return false;
        }
        suspended_ = false;
        retry_delay_ = first_retry;
        return true;
    }

    // The device is gone: closed, and opened again later. The chunk that
    // was being written stays, so that the sound goes on from it.
    void lose() {
        close_device();
        wait_longer();
    }

    void wait_longer() {
        retry_at_ = Clock::now() + retry_delay_;
        retry_delay_ = std::min<Clock::duration>(retry_delay_ * 3 / 2, last_retry);
    }

    // Until the next try at a device that a sound waits for; for ever (a
    // command) when none does.
    int timeout_ms() const {
        if (source_ == nullptr) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    void adopt(snd_pcm_t *pcm) {
        pcm_ = pcm;
        configured_ = PcmFormat{};
        suspended_ = false;
        recovered_ = false;
        const int count = snd_pcm_poll_descriptors_count(pcm_);
        device_fds_ = static_cast<unsigned>(std::max(count, 0));
        if (fds_.capacity() < 1 + device_fds_) fds_.reserve(1 + device_fds_);
    }

    void close_device() {
        if (pcm_ == nullptr) return;
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
        configured_ = PcmFormat{};
        suspended_ = false;
    }

    // The output's thread alone, once it runs.
    snd_pcm_t *pcm_ = nullptr;
    unsigned device_fds_ = 0;
    PcmFormat configured_;  // what the open device is set up for, if anything
    bool suspended_ = false;
    bool recovered_ = false;  // since the last frames written
    std::vector<pollfd> fds_;
    Source *source_ = nullptr;  // what plays or waits for a device; nullptr once over
    PcmFormat format_;
    std::array<std::int16_t, chunk_samples> chunk_{};
    std::size_t chunk_frames_ = 0;
    std::size_t filled_ = 0;   // frames rendered into chunk_
    std::size_t written_ = 0;  // of those, written to the device
    bool ending_ = false;      // chunk_ is the sound's last
    bool quitting_ = false;
    Clock::time_point retry_at_;
    Clock::duration retry_delay_ = first_retry;

    // Between the caller and the thread.
    HandOff<Command> commands_{{Command::Kind::stop, {}, nullptr}};
    const std::unique_ptr<Bell> bell_;  // rung for each command

    std::thread thread_;
};

bool reaches_server(snd_config_t *top, snd_config_t *pcm, int depth);

// `field` names a PCM, in place (a compound) or by name: whether it reaches
// the server.
bool names_server(snd_config_t *top, snd_config_t *field, const char *kind, int depth) {
    if (snd_config_get_type(field) == SND_CONFIG_TYPE_COMPOUND) return reaches_server(top, field, depth);
    const char *name = nullptr;
    snd_config_t *defined = nullptr;
    if (snd_config_get_string(field, &name) < 0 || snd_config_search_definition(top, kind, name, &defined) < 0) {
        return false;
    }
    bool reaches = false;
    if (std::string_view(kind) == "pcm") {
        reaches = reaches_server(top, defined, depth);
    } else if (snd_config_t *slave_pcm = nullptr; snd_config_search(defined, "pcm", &slave_pcm) >= 0) {
        reaches = names_server(top, slave_pcm, "pcm", depth);
    }
    snd_config_delete(defined);
    return reaches;
}

// Whether the PCM defined by `pcm` is the sound server's plugin, or leads
// there through its slave (a plug, a rate converter: in place, by name or
// through a pcm_slave definition) or its playback side (an asym), `depth`
// levels down at most.
bool reaches_server(snd_config_t *top, snd_config_t *pcm, int depth) {
    snd_config_t *field = nullptr;
    const char *type = nullptr;
    if (snd_config_search(pcm, "type", &field) >= 0 && snd_config_get_string(field, &type) >= 0 &&
        std::string_view(type) == "pulse") {
        return true;
    }
    if (depth == 0) return false;
    if (snd_config_search(pcm, "slave.pcm", &field) >= 0 || snd_config_search(pcm, "playback.pcm", &field) >= 0) {
        return names_server(top, field, "pcm", depth - 1);
    }
    if (snd_config_search(pcm, "slave", &field) >= 0) return names_server(top, field, "pcm_slave", depth - 1);
    return false;
}

// On a desktop ALSA's default device is the sound server's plugin, which
// connects to the same server that has just not answered: with one that
// takes connections but never answers, it would wait out libpulse's reply
// timeout of 30 s. Such a default is no fallback.
bool default_reaches_server() {
    snd_config_t *top = nullptr;
    if (snd_config_update_ref(&top) < 0) return false;
    snd_config_t *pcm = nullptr;
    bool reaches = false;
    if (snd_config_search_definition(top, "pcm", device_name, &pcm) >= 0) {
        reaches = reaches_server(top, pcm, 8);
        snd_config_delete(pcm);
    }
    snd_config_unref(top);
    return reaches;
}

}  // namespace

std::unique_ptr<Output> open_alsa() {
    const QuietAlsa quiet;
    if (default_reaches_server()) return nullptr;
    snd_pcm_t *pcm = nullptr;
    if (open_device(&pcm) < 0) return nullptr;
    try {
        auto bell = std::make_unique<Bell>();
        if (bell->fd() < 0) {
            snd_pcm_close(pcm);
            return nullptr;
        }
        return std::make_unique<AlsaOutput>(pcm, std::move(bell));
    } catch (...) {
        snd_pcm_close(pcm);
        throw;
    }
}

}  // namespace tambro
