// A sound card for the tests, as an ALSA PCM plugin (alsa-lib's external I/O
// plugin API), that a test can make fail in each way a card fails, at any
// moment, and that tells the test what it played and when.
//
// It plays at a clock of its own, as a card does: what it was given is
// taken out of its buffer at the stream's rate in real time, by a thread of
// its own that also makes the poll descriptor ready as room appears. It
// underruns, as a card does, when it has played everything it held.
//
// ALSA configuration (see device-alsa.conf.in):
//
//     pcm_type.tambro_test { lib "/abs/path/libasound_module_pcm_tambro_test.so" }
//     pcm.!default {
//         type tambro_test
//         control "/dir/control"  # optional: what the test commands, read at once when it changes
//         events "/dir/events"    # optional: one line per thing that happened, appended
//         played "/dir/played"    # optional: the frames it played, appended, raw
//     }
//
// The control file is read when a PCM is opened and again whenever it is
// written or replaced (its folder must exist; writing a new file and renaming
// it over the old one changes it at once and as a whole). It holds one
// command a line; a missing file or an empty one is a card that works:
//
//     gone              the card is unplugged: an open fails with -ENODEV, and
//                       an open PCM is disconnected: it plays nothing more and
//                       every call fails with -ENODEV, for good (a PCM opened
//                       once the line is gone works again)
//     xrun N            each time N grows, a running PCM underruns at once,
//                       what it held unplayed (a card's xrun): the next write
//                       or delay fails with -EPIPE until a prepare
//     suspended         the system sleeps: a prepared or running PCM is
//                       suspended, holding what it had (-ESTRPIPE), and a
//                       resume or prepare waits until the line is gone. A
//                       resume then goes on where it stopped, with what it held
//     resume unsupported  (read at open) the card cannot resume: no resume
//                       callback, so snd_pcm_hw_params_can_resume() is 0 and
//                       snd_pcm_resume() returns 0 having done nothing (which
//                       is what alsa-lib makes of a plugin without one): the
//                       PCM stays suspended until it is prepared
//     block CALL [MS]   CALL sleeps inside, until the line is gone or for MS
//                       milliseconds if given, each time it is called. CALL is
//                       one of open, hw_params, prepare, start, writei, drop,
//                       delay, resume, close
//
// What the application then meets, through alsa-lib 1.2:
//
//     writei, delay     -EPIPE, -ESTRPIPE or -ENODEV, by the fault
//     avail             -EPIPE after an xrun; otherwise a count (alsa-lib
//                       does not ask a plugin for its state there)
//     status            the state, and in its delay what the card held and
//                       never played when it stopped: the place to go on from
//     poll              POLLOUT | POLLERR from the revents
//     drop, prepare     0, or -ENODEV once gone; a prepare waits while the
//                       system sleeps, and throws away what the card held
//     resume            0 whatever happened: alsa-lib ignores what an I/O
//                       plugin's resume (and stop) return, so this card cannot
//                       answer -EAGAIN as a kernel driver can, and a resume
//                       while the system sleeps waits instead, as the kernel's
//                       calls wait for a card's power. The state afterwards
//                       (RUNNING, or still SUSPENDED) is the answer
//
// alsa-lib holds the PCM's own lock while writei, start and drop are inside
// the plugin: while one of them blocks, any other call on that PCM from
// another thread waits for it too, as a kernel driver's would.
//
// The events file has one line per event, `NS WHAT [ARGS]`, NS the time on
// CLOCK_MONOTONIC in nanoseconds:
//
//     open | open-failed ERRNO-NAME | close
//     setup RATE CHANNELS BUFFER PERIOD  (frames)
//     prepare | start | resume
//     play FRAMES       FRAMES more frames were played, the last of them
//                       ending at NS; the played file holds them already
//     drop UNPLAYED     a drop, and the frames it threw away unplayed
//     xrun UNPLAYED     an underrun: 0 when the card ran dry, else commanded
//     suspend UNPLAYED  suspended, holding UNPLAYED frames
//     gone UNPLAYED     disconnected, with UNPLAYED frames never played
//     block CALL | release CALL   a call went to sleep, and woke up
//
// The played file holds every frame played, in order, as it was given
// (S16_LE, interleaved, at the rate and channels of the last setup line).
// Only S16_LE, RW interleaved access, 1 or 2 channels at 8 to 48 kHz: put a
// plug in front for anything else.
extern "C" {
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
}
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

enum class Call { open, hw_params, prepare, start, writei, drop, delay, resume, close };
constexpr std::array<const char *, 9> call_names{"open", "hw_params", "prepare", "start", "writei",
                                                 "drop", "delay",     "resume",  "close"};

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// How often the card's clock takes what is due out of its buffer while it
// runs: often enough that the played file is never far behind, and that
// room is signalled within this of appearing.
constexpr int tick_ms = 5;

// What the control file says.
struct Control {
    bool gone = false;
    bool suspended = false;
    bool resume_unsupported = false;
    unsigned long xruns = 0;
    // Per call: -1 not blocked, 0 until released, else milliseconds.
    std::array<long, call_names.size()> block{-1, -1, -1, -1, -1, -1, -1, -1, -1};

    long blocked(Call call) const { return block[static_cast<std::size_t>(call)]; }
};

Control read_control(const std::string &path) {
    Control control;
    if (path.empty()) return control;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#') continue;
        if (word == "gone") {
            control.gone = true;
        } else if (word == "suspended") {
            control.suspended = true;
        } else if (word == "resume") {
            std::string how;
            words >> how;
            control.resume_unsupported = how == "unsupported";
        } else if (word == "xrun") {
            words >> control.xruns;
        } else if (word == "block") {
            std::string call;
            long ms = 0;
            words >> call >> ms;
            const auto *found = std::find(call_names.begin(), call_names.end(), call);
            if (found != call_names.end())
                control.block[static_cast<std::size_t>(found - call_names.begin())] = std::max(ms, 0L);
        }
    }
    return control;
}

struct Paths {
    std::string control;
    std::string events;
    std::string played;
};

// What a card does with its stream, as far as this card is concerned.
enum class Phase { open, setup, prepared, running };
// What has gone wrong with it, until a prepare (or for good: gone).
enum class Fault { none, xrun, suspended, gone };

class Device {
public:
    static int open(snd_pcm_t **pcmp, const char *name, const Paths &paths, snd_pcm_stream_t stream, int mode);

private:
    explicit Device(const Paths &paths);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    static Device &of(snd_pcm_ioplug_t *io) { return *static_cast<Device *>(io->private_data); }

    // The callbacks, on the application's threads.
    static int start(snd_pcm_ioplug_t *io);
    static int stop(snd_pcm_ioplug_t *io);
    static snd_pcm_sframes_t pointer(snd_pcm_ioplug_t *io);
    static snd_pcm_sframes_t transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size);
    static int close(snd_pcm_ioplug_t *io);
    static int hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params);
    static int sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params);
    static int prepare(snd_pcm_ioplug_t *io);
    static int resume(snd_pcm_ioplug_t *io);
    static int poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents);
    static int delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp);

    static const snd_pcm_ioplug_callback_t callbacks;
    static const snd_pcm_ioplug_callback_t callbacks_without_resume;

    // Everything below with mutex_ held.
    void maybe_block(std::unique_lock<std::mutex> &lock, Call call);
    void wait_for_power(std::unique_lock<std::mutex> &lock);
    void reload();
    void advance();
    void play_to(std::uint64_t to);
    void sync_state();
    void update_ready();
    int fault_error() const;
    std::uint64_t queued() const { return written_ - played_; }
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void kick();

    // The card's clock, on its own thread.
    void run();

    snd_pcm_ioplug_t io_{};
    const Paths paths_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the control file was read again
    Control control_;
    std::string control_name_;  // the control file's name in its folder, which is watched
    int inotify_ = -1;
    int kick_ = -1;      // wakes the clock
    int ready_fd_ = -1;  // the poll descriptor: readable while there is room, or a fault
    bool ready_ = false;
    int events_ = -1;
    int played_fd_ = -1;

    Phase phase_ = Phase::open;
    Phase suspended_from_ = Phase::open;
    Fault fault_ = Fault::none;
    unsigned long xruns_seen_ = 0;
    unsigned rate_ = 0;
    std::size_t frame_bytes_ = 0;
    snd_pcm_uframes_t buffer_ = 0;
    snd_pcm_uframes_t avail_min_ = 1;
    std::vector<unsigned char> ring_;
    std::uint64_t written_ = 0;  // frames since the last prepare
    std::uint64_t played_ = 0;   // of those
    std::int64_t started_ns_ = 0;
    std::uint64_t played_at_start_ = 0;
    bool quitting_ = false;
    std::thread clock_;
};

Device::Device(const Paths &paths) : paths_(paths) {
    control_ = read_control(paths_.control);
    xruns_seen_ = control_.xruns;
    if (!paths_.events.empty())
        events_ = ::open(paths_.events.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (!paths_.played.empty())
        played_fd_ = ::open(paths_.played.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 && !paths_.control.empty()) {
        const std::size_t slash = paths_.control.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : paths_.control.substr(0, slash + 1);
        control_name_ = paths_.control.substr(slash == std::string::npos ? 0 : slash + 1);
        inotify_add_watch(inotify_, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    }
    kick_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ready_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    clock_ = std::thread([this] { run(); });
}

Device::~Device() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        kick();
    }
    clock_.join();
    for (int fd : {inotify_, kick_, ready_fd_, events_, played_fd_})
        if (fd >= 0) ::close(fd);
}

int Device::open(snd_pcm_t **pcmp, const char *name, const Paths &paths, snd_pcm_stream_t stream, int mode) {
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
    auto *device = new Device(paths);
    std::unique_lock lock(device->mutex_);
    device->maybe_block(lock, Call::open);
    if (device->control_.gone) {
        device->log("open-failed ENODEV");
        lock.unlock();
        delete device;
        return -ENODEV;
    }
    snd_pcm_ioplug_t &io = device->io_;
    io.version = SND_PCM_IOPLUG_VERSION;
    io.name = "tambro test card";
    io.callback = device->control_.resume_unsupported ? &callbacks_without_resume : &callbacks;
    io.private_data = device;
    io.poll_fd = device->ready_fd_;
    io.poll_events = POLLIN;
    io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&io, name, stream, mode);
    if (err < 0) {
        lock.unlock();
        delete device;
        return err;
    }
    static constexpr std::array<unsigned, 1> access{SND_PCM_ACCESS_RW_INTERLEAVED};
    static constexpr std::array<unsigned, 1> formats{SND_PCM_FORMAT_S16_LE};
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_ACCESS, access.size(), access.data());
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(&io, SND_PCM_IOPLUG_HW_FORMAT, formats.size(), formats.data());
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 4 << 20);
    if (err < 0) {
        lock.unlock();
        snd_pcm_ioplug_delete(&io);  // calls close, which deletes the device
        return err;
    }
    device->log("open");
    *pcmp = io.pcm;
    return 0;
}

// A call that the control file blocks sleeps here, with nothing of ours
// held, until the line goes or its time is up.
void Device::maybe_block(std::unique_lock<std::mutex> &lock, Call call) {
    const long ms = control_.blocked(call);
    if (ms < 0) return;
    const char *name = call_names[static_cast<std::size_t>(call)];
    log("block %s", name);
    const auto unblocked = [&] { return control_.blocked(call) < 0; };
    if (ms == 0) {
        changed_.wait(lock, unblocked);
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(ms), unblocked);
    }
    log("release %s", name);
}

// While the system sleeps, a resume or prepare waits for the card's power.
void Device::wait_for_power(std::unique_lock<std::mutex> &lock) {
    changed_.wait(lock, [&] { return !control_.suspended || fault_ == Fault::gone; });
}

void Device::reload() {
    const Control control = read_control(paths_.control);
    // What was due before the command was played: a fault stops the card
    // where it is now.
    advance();
    if (control.gone && fault_ != Fault::gone) {
        fault_ = Fault::gone;
        log("gone %llu", static_cast<unsigned long long>(queued()));
    }
    if (control.xruns > xruns_seen_ && phase_ == Phase::running && fault_ == Fault::none) {
        fault_ = Fault::xrun;
        log("xrun %llu", static_cast<unsigned long long>(queued()));
    }
    xruns_seen_ = control.xruns;
    if (control.suspended && !control_.suspended && fault_ == Fault::none &&
        (phase_ == Phase::prepared || phase_ == Phase::running)) {
        fault_ = Fault::suspended;
        suspended_from_ = phase_;
        log("suspend %llu", static_cast<unsigned long long>(queued()));
    }
    control_ = control;
    changed_.notify_all();
}

// Takes out of the buffer what the clock says has been played by now; runs
// dry into an underrun.
void Device::advance() {
    if (phase_ != Phase::running || fault_ != Fault::none) return;
    const std::int64_t elapsed = now_ns() - started_ns_;
    const std::uint64_t due = played_at_start_ + static_cast<std::uint64_t>(elapsed) * rate_ / 1'000'000'000;
    if (due >= written_) {
        play_to(written_);
        fault_ = Fault::xrun;
        log("xrun 0");
    } else if (due > played_) {
        play_to(due);
    }
}

void Device::play_to(std::uint64_t to) {
    if (to <= played_) return;
    const std::uint64_t frames = to - played_;
    if (played_fd_ >= 0) {
        // The ring holds `buffer_` frames: what is due may wrap round.
        std::uint64_t at = played_;
        while (at < to) {
            const std::size_t offset = static_cast<std::size_t>(at % buffer_);
            const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, buffer_ - offset));
            if (::write(played_fd_, ring_.data() + offset * frame_bytes_, run * frame_bytes_) < 0) break;
            at += run;
        }
    }
    played_ = to;
    const std::int64_t end = started_ns_ + static_cast<std::int64_t>((to - played_at_start_) * 1'000'000'000 / rate_);
    if (events_ >= 0) {
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%lld play %llu\n", static_cast<long long>(end),
                                    static_cast<unsigned long long>(frames));
        if (n > 0 && ::write(events_, line, static_cast<std::size_t>(n)) < 0) {
            // Nothing to do: the test finds the line missing.
        }
    }
}

// alsa-lib keeps the PCM's state; a fault the clock found is made its state
// at the application's next call, on the application's thread.
void Device::sync_state() {
    const snd_pcm_state_t state = io_.state;
    const bool playing =
        state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_RUNNING || state == SND_PCM_STATE_DRAINING;
    if (fault_ == Fault::gone && state != SND_PCM_STATE_DISCONNECTED) {
        snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_DISCONNECTED);
    } else if (fault_ == Fault::suspended && playing) {
        snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_SUSPENDED);
    } else if (fault_ == Fault::xrun && playing) {
        snd_pcm_ioplug_set_state(&io_, SND_PCM_STATE_XRUN);
    }
}

int Device::fault_error() const {
    switch (fault_) {
    case Fault::xrun:
        return -EPIPE;
    case Fault::suspended:
        return -ESTRPIPE;
    case Fault::gone:
        return -ENODEV;
    case Fault::none:
        break;
    }
    return 0;
}

// The poll descriptor is readable while there is room for avail_min frames,
// and while something is wrong, as a card's is.
void Device::update_ready() {
    bool ready = fault_ != Fault::none || phase_ == Phase::setup;
    if (phase_ == Phase::prepared || phase_ == Phase::running) ready = ready || buffer_ - queued() >= avail_min_;
    if (ready == ready_ || ready_fd_ < 0) return;
    std::uint64_t value = 1;
    const ssize_t done = ready ? ::write(ready_fd_, &value, sizeof value) : ::read(ready_fd_, &value, sizeof value);
    if (done == sizeof value) ready_ = ready;
}

void Device::log(const char *format, ...) {
    if (events_ < 0) return;
    char line[256];
    int n = std::snprintf(line, sizeof line, "%lld ", static_cast<long long>(now_ns()));
    va_list args;
    va_start(args, format);
    n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, args);
    va_end(args);
    n = std::min(n, static_cast<int>(sizeof line) - 2);
    line[n++] = '\n';
    if (::write(events_, line, static_cast<std::size_t>(n)) < 0) {
        // Nothing to do: the test finds the line missing.
    }
}

void Device::kick() {
    const std::uint64_t one = 1;
    if (::write(kick_, &one, sizeof one) < 0) {
        // Already rung.
    }
}

void Device::run() {
    std::unique_lock lock(mutex_);
    while (!quitting_) {
        const bool ticking = phase_ == Phase::running && fault_ == Fault::none;
        lock.unlock();
        std::array<pollfd, 2> fds{{{inotify_, POLLIN, 0}, {kick_, POLLIN, 0}}};
        ::poll(fds.data(), fds.size(), ticking ? tick_ms : -1);
        bool control_changed = false;
        if (fds[0].revents != 0) {
            // Only the control file's own events count: the folder may hold
            // the record files too.
            alignas(inotify_event) char buffer[4096];
            for (ssize_t got; (got = ::read(inotify_, buffer, sizeof buffer)) > 0;) {
                for (char *at = buffer; at < buffer + got;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(at);
                    if (event->len > 0 && control_name_ == event->name) control_changed = true;
                    at += sizeof(inotify_event) + event->len;
                }
            }
        }
        if (fds[1].revents != 0) {
            std::uint64_t value = 0;
            if (::read(kick_, &value, sizeof value) < 0) {
                // Raced with another read: nothing was pending.
            }
        }
        lock.lock();
        if (control_changed) reload();
        advance();
        update_ready();
    }
}

int Device::start(snd_pcm_ioplug_t *io) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::start);
    if (const int err = d.fault_error(); err < 0) return err;
    d.phase_ = Phase::running;
    d.started_ns_ = now_ns();
    d.played_at_start_ = d.played_;
    d.log("start");
    d.kick();
    return 0;
}

// A drop: alsa-lib ignores what this returns.
int Device::stop(snd_pcm_ioplug_t *io) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::drop);
    d.advance();
    d.log("drop %llu", static_cast<unsigned long long>(d.queued()));
    if (d.fault_ != Fault::gone) d.fault_ = Fault::none;
    if (d.phase_ != Phase::open) d.phase_ = Phase::setup;
    d.written_ = d.played_ = 0;
    d.update_ready();
    return 0;
}

// Where in its buffer the card plays. A fault, an xrun too, is made the
// PCM's state rather than answered here (which alsa-lib takes for an xrun
// without taking the position), so that the PCM's status tells what was
// played up to it, as a kernel driver's does.
snd_pcm_sframes_t Device::pointer(snd_pcm_ioplug_t *io) {
    Device &d = of(io);
    std::lock_guard lock(d.mutex_);
    d.advance();
    d.sync_state();
    d.update_ready();
    if (d.buffer_ == 0) return 0;
    return static_cast<snd_pcm_sframes_t>(d.played_ % d.buffer_);
}

snd_pcm_sframes_t Device::transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                                   snd_pcm_uframes_t size) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::writei);
    d.advance();
    d.sync_state();
    if (const int err = d.fault_error(); err < 0) {
        d.update_ready();
        return err;
    }
    // Interleaved: the frames given lie one after another from the first.
    const auto *from =
        static_cast<const unsigned char *>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
    const std::uint64_t room = d.buffer_ - d.queued();
    const std::uint64_t frames = std::min<std::uint64_t>(size, room);
    for (std::uint64_t i = 0; i < frames; ++i) {
        const std::size_t slot = static_cast<std::size_t>((d.written_ + i) % d.buffer_);
        std::memcpy(d.ring_.data() + slot * d.frame_bytes_, from + i * d.frame_bytes_, d.frame_bytes_);
    }
    d.written_ += frames;
    d.update_ready();
    return static_cast<snd_pcm_sframes_t>(frames);
}

int Device::close(snd_pcm_ioplug_t *io) {
    Device *d = &of(io);
    {
        std::unique_lock lock(d->mutex_);
        d->maybe_block(lock, Call::close);
        d->advance();
        d->log("close");
    }
    delete d;
    return 0;
}

int Device::hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::hw_params);
    if (d.fault_ == Fault::gone) return -ENODEV;
    d.rate_ = io->rate;
    d.frame_bytes_ = io->channels * 2;
    d.buffer_ = io->buffer_size;
    d.avail_min_ = io->period_size;
    d.ring_.assign(d.buffer_ * d.frame_bytes_, 0);
    d.phase_ = Phase::setup;
    d.written_ = d.played_ = 0;
    d.log("setup %u %u %lu %lu", io->rate, io->channels, io->buffer_size, io->period_size);
    d.update_ready();
    return 0;
}

int Device::sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    Device &d = of(io);
    std::lock_guard lock(d.mutex_);
    snd_pcm_uframes_t avail_min = 1;
    if (snd_pcm_sw_params_get_avail_min(params, &avail_min) >= 0)
        d.avail_min_ = std::max<snd_pcm_uframes_t>(avail_min, 1);
    d.update_ready();
    return 0;
}

int Device::prepare(snd_pcm_ioplug_t *io) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::prepare);
    d.wait_for_power(lock);
    if (d.fault_ == Fault::gone) return -ENODEV;
    d.fault_ = Fault::none;
    d.phase_ = Phase::prepared;
    d.written_ = d.played_ = 0;
    d.log("prepare");
    d.update_ready();
    return 0;
}

// Back to what it was doing, with what it held; alsa-lib ignores what this
// returns, so the state it leaves is the answer.
int Device::resume(snd_pcm_ioplug_t *io) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::resume);
    d.wait_for_power(lock);
    if (d.fault_ != Fault::suspended) return 0;
    d.fault_ = Fault::none;
    d.phase_ = d.suspended_from_;
    if (d.phase_ == Phase::running) {
        d.started_ns_ = now_ns();
        d.played_at_start_ = d.played_;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    } else {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
    }
    d.log("resume");
    d.kick();
    d.update_ready();
    return 0;
}

int Device::poll_revents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int, unsigned short *revents) {
    Device &d = of(io);
    std::lock_guard lock(d.mutex_);
    d.advance();
    d.sync_state();
    d.update_ready();
    *revents = 0;
    if (d.fault_ != Fault::none || d.phase_ == Phase::setup || d.phase_ == Phase::open) {
        *revents = POLLOUT | POLLERR;
    } else if (d.ready_) {
        *revents = POLLOUT;
    }
    return 0;
}

int Device::delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    Device &d = of(io);
    std::unique_lock lock(d.mutex_);
    d.maybe_block(lock, Call::delay);
    d.advance();
    d.sync_state();
    if (const int err = d.fault_error(); err < 0) return err;
    *delayp = static_cast<snd_pcm_sframes_t>(d.queued());
    return 0;
}

const snd_pcm_ioplug_callback_t Device::callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = start;
    c.stop = stop;
    c.pointer = pointer;
    c.transfer = transfer;
    c.close = close;
    c.hw_params = hw_params;
    c.sw_params = sw_params;
    c.prepare = prepare;
    c.resume = resume;
    c.poll_revents = poll_revents;
    c.delay = delay;
    return c;
}();

const snd_pcm_ioplug_callback_t Device::callbacks_without_resume = [] {
    snd_pcm_ioplug_callback_t c = callbacks;
    c.resume = nullptr;
    return c;
}();

}  // namespace

// The entry point alsa-lib looks up for `type tambro_test`, with its version
// symbol: the only names the module exports.
extern "C" {
#pragma GCC visibility push(default)
SND_PCM_PLUGIN_DEFINE_FUNC(tambro_test) {
    (void)root;
    Paths paths;
    snd_config_iterator_t i = nullptr;
    snd_config_iterator_t next = nullptr;
    snd_config_for_each(i, next, conf) {
        snd_config_t *field = snd_config_iterator_entry(i);
        const char *id = nullptr;
        if (snd_config_get_id(field, &id) < 0) continue;
        const std::string_view key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        const char *value = nullptr;
        std::string *into = key == "control"  ? &paths.control
                            : key == "events" ? &paths.events
                            : key == "played" ? &paths.played
                                              : nullptr;
        if (into == nullptr || snd_config_get_string(field, &value) < 0) {
            SNDERR("tambro_test: unknown or malformed field %s", id);
            return -EINVAL;
        }
        *into = value;
    }
    return Device::open(pcmp, name, paths, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(tambro_test)
#pragma GCC visibility pop
}
