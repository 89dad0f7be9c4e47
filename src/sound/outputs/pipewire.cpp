// PipeWire's own protocol, on libpipewire: a pw_loop of our own, whose fd
// the output's thread (output_thread.h) polls beside the command bell and
// the runtime folder's watch, so the thread sleeps until one of them has
// something; no pw_thread_loop. The graph's cycles run on libpipewire's
// own data thread, which it starts with every context: there the stream
// only copies a cycle's worth out of a Ring that the output's thread fills
// about twice a second, so that only that thread reads the source, as
// everywhere (hand_off.h), and only the data thread wakes for each cycle.
//
// The stream asks for a long node latency, so that it never makes the graph
// run faster than its largest quantum: the cost of a graph is per cycle, for
// every node in it. It runs at the graph's rate, converted here once
// (resampler.h), as on the PulseAudio protocol: the client library's own
// conversion costs the same; a rate that the graph may take itself is
// kept, for the graph to follow. A sound moved to a sink of another clock
// is converted by PipeWire from then on, as any stream is.
//
// The session manager links the stream to the default sink and keeps it
// linked: a sink removed beside another or a new default move it. With no
// sink left it is linked to the session's stand-in, which plays to no one:
// that stream has lost its output as surely as one whose daemon went, and
// the sound waits, as in the pulse output, for a sink to come. Either way
// the sound is rewound by what was never heard (player.h's Feed) and a new
// stream takes it up: once a sink comes, or once the daemon answers again,
// tried on the one Backoff and at once when its socket is made anew.
#include <poll.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "outputs/backends.h"
#include "outputs/backoff.h"
#include "outputs/player.h"
#include "outputs/posix/bell.h"
#include "outputs/posix/socket_watch.h"
#include "outputs/resampler.h"
#include "outputs/threaded_output.h"
#include "outputs/unheard.h"

// libpipewire's and SPA's calls are macros that expand here, built on GNU
// statement expressions and C99 compound literals.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wc99-extensions"
#endif

namespace tambro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than any graph's largest quantum (2048 frames at 48 kHz by
// default, 8192 at most), so that the graph's own clock decides.
constexpr long node_latency_ms = 250;
// What the output's thread decodes ahead for the data thread: it is woken
// to fill the ring again once less than the low mark is left, about twice
// a second, and a thread held up for less than the low mark (a loaded
// machine) is not heard, as on the sound server's queue. The first fill of
// a sound is short, to be heard at once; the rest follows a loop turn later.
constexpr long ring_ms = 2000;
constexpr long low_ms = 1500;
constexpr long first_ms = 50;
// A socket made anew is tried this long after, once the daemon listens on it.
constexpr milliseconds socket_settle{10};

// Where libpipewire looks for the daemon: $PIPEWIRE_REMOTE, a name or a
// path, else "pipewire-0", in $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR.
// Empty when there is nowhere to look.
std::string daemon_socket() {
    const char *remote = std::getenv("PIPEWIRE_REMOTE");
    std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
    std::string path;
    if (name[0] == '/') {
        path = name;
    } else {
        const char *dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (dir == nullptr || *dir == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
        if (dir == nullptr || *dir == '\0') return {};
        path = std::string(dir) + "/" + name;
    }
    return path.size() < sizeof(sockaddr_un{}.sun_path) ? path : std::string();
}

// libpipewire's process-wide set-up, once: its support plugins and its
// log. A client that loses its daemon logs errors by default, and the
// library never prints; a user who asks for PipeWire's debugging gets it.
void init_pipewire() {
    [[maybe_unused]] static const bool done = [] {
        pw_init(nullptr, nullptr);
        if (std::getenv("PIPEWIRE_DEBUG") == nullptr) pw_log_set_level(SPA_LOG_LEVEL_NONE);
        return true;
    }();
}

std::string program_name() {
    const char *name = program_invocation_short_name;
    return name != nullptr && *name != '\0' ? name : "tambro";
}

// Frames for the stream, at its rate: the output's thread writes, the data
// thread reads. Only the reader moves the read side, clear() included.
class Ring {
public:
    // Only while no reader runs: before the stream's first cycle.
    void reset(std::size_t frames, int channels) {
        pcm_.assign(frames * static_cast<std::size_t>(channels), 0);
        capacity_ = frames;
        channels_ = static_cast<std::size_t>(channels);
        written_.store(0, std::memory_order_relaxed);
        read_.store(0, std::memory_order_relaxed);
    }
    std::size_t filled() const {
        return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                        read_.load(std::memory_order_acquire));
    }

    // The writer: the free frames that follow each other from the write side.
    std::int16_t *space(std::size_t &frames) {
        const std::uint64_t written = written_.load(std::memory_order_relaxed);
        const std::size_t at = static_cast<std::size_t>(written % capacity_);
        frames = std::min(capacity_ - filled(), capacity_ - at);
        return pcm_.data() + at * channels_;
    }
    void wrote(std::size_t frames) {
        written_.store(written_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    }

    // The reader: up to `frames` frames into `out`; how many.
    std::size_t take(std::int16_t *out, std::size_t frames) {
        const std::uint64_t read = read_.load(std::memory_order_relaxed);
        const std::size_t count =
            std::min<std::size_t>(frames, static_cast<std::size_t>(written_.load(std::memory_order_acquire) - read));
        const std::size_t at = static_cast<std::size_t>(read % capacity_);
        const std::size_t first = std::min(count, capacity_ - at);
        std::memcpy(out, pcm_.data() + at * channels_, first * channels_ * sizeof(std::int16_t));
        std::memcpy(out + first * channels_, pcm_.data(), (count - first) * channels_ * sizeof(std::int16_t));
        read_.store(read + count, std::memory_order_release);
        return count;
    }
    void clear() { read_.store(written_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    std::vector<std::int16_t> pcm_;
    std::size_t capacity_ = 1;
    std::size_t channels_ = 1;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
};

using PipeWireLink = Link<Bell>;

// The sink a session puts streams on when it has no other: it plays to no
// one (the same name as on the PulseAudio protocol).
bool plays_nowhere(const std::string &sink) { return sink == "auto_null"; }

std::uint32_t id_in(const spa_dict *props, const char *key) {
    const char *value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)) : SPA_ID_INVALID;
}

// The output's thread's work: the loop, the connection and the stream.
// Made on the caller's thread at Init, which only connects; from then on
// the output's thread alone runs it, and destroys it at its end.
class Session {
public:
    Session(std::shared_ptr<PipeWireLink> link, std::string socket)
        : link_(std::move(link)), socket_(std::move(socket)), loop_(pw_loop_new(nullptr)) {
        if (loop_ == nullptr) throw std::bad_alloc();
        pw_properties *properties = pw_properties_new(PW_KEY_APP_NAME, program_name().c_str(), nullptr);
        context_ = pw_context_new(loop_, properties, 0);
        if (context_ == nullptr) {
            pw_loop_destroy(loop_);
            throw std::bad_alloc();
        }
        socket_watch_.watch(socket_);
    }

    ~Session() {
        drop_stream();
        disconnect();
        pw_context_destroy(context_);
        pw_loop_destroy(loop_);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The caller's thread, at Init: true when the daemon took the
    // connection. One that took it and does not answer (it hangs) counts
    // as there, and is waited for as for one that went away.
    bool connect_first() { return connect(); }

    // False when the data thread's bell could not be had.
    bool ready() const { return low_.fd() >= 0; }

    // The output's thread, until the quit.
    void run() {
        pw_loop_enter(loop_);
        while (!quitting_) {
            pollfd fds[4] = {{link_->bell.fd(), POLLIN, 0},
                             {pw_loop_get_fd(loop_), POLLIN, 0},
                             {low_.fd(), POLLIN, 0},
                             {socket_watch_.fd(), POLLIN, 0}};
            const nfds_t count = socket_watch_.fd() >= 0 ? 4 : 3;
            const int ready = ::poll(fds, count, timeout_ms());
            if (ready < 0 && errno != EINTR) {
                // Nothing can be waited on any more: nothing plays, and the
                // thread answers the commands without spinning.
                wait_for_quit();
                break;
            }
            if (fds[1].revents != 0) pw_loop_iterate(loop_, 0);
            after_events();
            if (fds[2].revents != 0) {
                low_.clear();
                refill();
            }
            if (count == 4 && fds[3].revents != 0 && socket_watch_.socket_made() && core_ == nullptr) {
                next_try_ = Clock::now() + socket_settle;
            }
            if (next_try_ && Clock::now() >= *next_try_) try_again();
            if (fds[0].revents != 0) {
                link_->bell.clear();
                if (const std::optional<OutputCommand> command = link_->commands.take()) handle(*command);
            }
        }
        drop_stream();
        disconnect();
        pw_loop_leave(loop_);
    }

private:
    // The stream's part: none, one on its way or playing the sound, its
    // tail playing out, or kept idle for the next sound of its format.
    enum class Play { none, playing, draining, idle };

    int timeout_ms() const {
        if (!next_try_) return -1;
        const auto left = std::chrono::duration_cast<milliseconds>(*next_try_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }

    void wait_for_quit() {
        drop_stream();
        disconnect();
        source_ = nullptr;
        while (!quitting_) {
            link_->commands.wait();
            const std::optional<OutputCommand> command = link_->commands.take();
            quitting_ = command && command->kind == OutputCommand::Kind::quit;
        }
    }

    void handle(const OutputCommand &command) {
        switch (command.kind) {
        case OutputCommand::Kind::play:
            let_go();
            source_ = command.source;
            format_ = command.format;
            unheard_.restart(format_.rate);
            backoff_.reset();
            if (core_ != nullptr) {
                start_sound();
            } else {
                next_try_ = Clock::now();
            }
            break;
        case OutputCommand::Kind::stop:
            let_go();
            break;
        case OutputCommand::Kind::quit:
            let_go();
            quitting_ = true;
            break;
        }
    }

    // The sound that plays, if any, stops at once: what the stream holds
    // is dropped, and the stream kept, paused, for the next sound.
    void let_go() {
        source_ = nullptr;
        unheard_.restart(format_.rate);
        if (resampler_) resampler_->clear();
        if (stream_ != nullptr && (play_ == Play::playing || play_ == Play::draining)) {
            // The ring first, so that no cycle takes from it after the flush.
            clear_ring();
            pw_stream_flush(stream_, false);
            pw_stream_set_active(stream_, false);
            play_ = Play::idle;
        }
        next_try_.reset();  // retries are for a sound that waits
        waiting_for_sink_ = false;
    }

    // A connection to the daemon: true when it took it. Everything after
    // that (its answer, the stream's linking) comes on the loop.
    bool connect() {
        if (socket_.empty() || !something_listens(socket_)) return false;
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) return false;
        static const pw_core_events core_events = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.info = on_core_info;
            events.done = on_core_done;
            events.error = on_core_error;
            return events;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        // The sinks and the links, to tell where the stream plays.
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ != nullptr) {
            static const pw_registry_events registry_events = [] {
                pw_registry_events events{};
                events.version = PW_VERSION_REGISTRY_EVENTS;
                events.global = on_global;
                events.global_remove = on_global_remove;
                return events;
            }();
            pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        }
        // The daemon's answer to this says that it is there, not hanging.
        pw_core_sync(core_, PW_ID_CORE, 0);
        return true;
    }

    void disconnect() {
        if (core_ == nullptr) return;
        if (registry_ != nullptr) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry_));
            registry_ = nullptr;
        }
        sinks_.clear();
        links_.clear();
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
        answered_ = false;
    }

    // A retry that is due: the connection, then the stream, for a sound
    // that waits for them.
    void try_again() {
        next_try_.reset();
        if (source_ == nullptr) return;
        if (core_ == nullptr && !connect()) {
            next_try_ = Clock::now() + backoff_.next();
            return;
        }
        if (stream_ == nullptr && !waiting_for_sink_) start_sound();
    }

    // The sound on a stream: the idle one when it has the sound's format,
    // else a new one.
    void start_sound() {
        if (!answered_) return;  // the stream opens once the daemon has said its rates
        if (stream_ != nullptr && play_ == Play::idle && stream_format_ == stream_format_for(format_)) {
            const std::string name = sound_name();
            const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_NAME, name.c_str());
            const spa_dict dict = SPA_DICT_INIT(&item, 1);
            pw_stream_update_properties(stream_, &dict);
            play_ = Play::playing;
            begin_fill();
            pw_stream_set_active(stream_, true);
            return;
        }
        drop_stream();
        if (!open_stream()) {
            drop_stream();
            source_ = nullptr;
        }
    }

    // The sound's own rate where the graph may run at it, else the graph's.
    PcmFormat stream_format_for(PcmFormat sound) const {
        const bool graph_may_follow =
            std::find(allowed_rates_.begin(), allowed_rates_.end(), sound.rate) != allowed_rates_.end();
        if (graph_rate_ > 0 && !graph_may_follow) sound.rate = graph_rate_;
        return sound;
    }

    std::string sound_name() {
        std::string name = "tambro";
        // A sound replaced meanwhile is not asked: its stream is dropped anyway.
        link_->commands.reading([&] {
            const char *own = source_->name();
            if (own != nullptr && *own != '\0') name = own;
        });
        return name;
    }

    bool open_stream() {
        stream_format_ = stream_format_for(format_);
        resampler_.reset();
        if (stream_format_.rate != format_.rate) {
            resampler_ = Resampler::make(format_.rate, stream_format_.rate, format_.channels);
            if (!resampler_) stream_format_ = format_;  // PipeWire converts then
        }
        const long rate = stream_format_.rate;
        char latency[32];
        std::snprintf(latency, sizeof latency, "%ld/%ld", rate * node_latency_ms / 1000, rate);
        const std::string name = sound_name();
        pw_properties *properties = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music", PW_KEY_APP_NAME,
            program_name().c_str(), PW_KEY_MEDIA_NAME, name.c_str(), PW_KEY_NODE_LATENCY, latency, nullptr);
        stream_ = pw_stream_new(core_, name.c_str(), properties);
        if (stream_ == nullptr) return false;
        static const pw_stream_events stream_events = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = on_stream_state;
            events.process = on_process;
            events.drained = on_drained;
            return events;
        }();
        pw_stream_add_listener(stream_, &stream_listener_, &stream_events, this);

        std::uint8_t pod[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = static_cast<std::uint32_t>(rate);
        info.channels = static_cast<std::uint32_t>(format_.channels);
        if (format_.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (format_.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        }
        const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // The process callback on the data thread: it only takes from the ring.
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS);
        ring_.reset(static_cast<std::size_t>(rate * ring_ms / 1000), format_.channels);
        play_ = Play::playing;
        begin_fill();
        return pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
    }

    void drop_stream() {
        if (stream_ == nullptr) return;
        spa_hook_remove(&stream_listener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
        play_ = Play::none;
    }

    Feed feed() { return Feed(link_->commands, source_, unheard_, format_.rate); }

    // The events. What loses the stream or the connection is only noted
    // here, inside libpipewire's own calls, and dealt with after them.

    // The daemon's first answer: it is there, and says the graph's rates.
    static void on_core_info(void *self, const pw_core_info *info) {
        auto &out = *static_cast<Session *>(self);
        if (info->props != nullptr) {
            if (const char *rate = spa_dict_lookup(info->props, "default.clock.rate")) {
                out.graph_rate_ = std::strtol(rate, nullptr, 10);
            }
            if (const char *rates = spa_dict_lookup(info->props, "default.clock.allowed-rates")) {
                out.allowed_rates_.clear();
                for (const char *at = rates; *at != '\0';) {
                    char *end = nullptr;
                    const long rate = std::strtol(at, &end, 10);
                    if (end != at) {
                        out.allowed_rates_.push_back(rate);
                        at = end;
                    } else {
                        ++at;
                    }
                }
            }
        }
        if (!out.answered_) {
            out.answered_ = true;
            if (out.source_ != nullptr && out.stream_ == nullptr) out.start_sound();
        }
    }

    // A sink, a link or anything else the daemon has: sinks and links are
    // kept, to tell where the stream plays.
    static void on_global(void *self, std::uint32_t id, std::uint32_t, const char *type, std::uint32_t,
                          const spa_dict *props) {
        auto &out = *static_cast<Session *>(self);
        if (props == nullptr) return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char *media_class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (media_class == nullptr || std::strcmp(media_class, "Audio/Sink") != 0) return;
            out.sinks_[id] = name != nullptr ? name : "";
            if (!plays_nowhere(out.sinks_[id])) out.sink_came_ = true;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            out.links_[id] = {id_in(props, PW_KEY_LINK_OUTPUT_NODE), id_in(props, PW_KEY_LINK_INPUT_NODE)};
        }
    }

    static void on_global_remove(void *self, std::uint32_t id) {
        auto &out = *static_cast<Session *>(self);
        out.sinks_.erase(id);
        out.links_.erase(id);
    }

    // Whether the stream is linked to the stand-in for no sink, and to no
    // other.
    bool linked_nowhere() const {
        if (stream_ == nullptr) return false;
        const std::uint32_t node = pw_stream_get_node_id(stream_);
        if (node == SPA_ID_INVALID) return false;
        bool nowhere = false;
        for (const auto &[id, link] : links_) {
            if (link.first != node) continue;
            const auto sink = sinks_.find(link.second);
            if (sink == sinks_.end()) continue;
            if (!plays_nowhere(sink->second)) return false;
            nowhere = true;
        }
        return nowhere;
    }

    static void on_core_done(void *self, std::uint32_t id, int) {
        if (id == PW_ID_CORE) static_cast<Session *>(self)->backoff_.reset();
    }

    static void on_core_error(void *self, std::uint32_t id, int, int res, const char *) {
        // The daemon is gone (the connection broke) or refused us.
        if (id == PW_ID_CORE && res != 0) static_cast<Session *>(self)->core_lost_ = true;
    }

    static void on_stream_state(void *self, pw_stream_state, pw_stream_state state, const char *) {
        auto &out = *static_cast<Session *>(self);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            out.stream_lost_ = true;
        } else if (out.play_ == Play::playing || out.play_ == Play::draining) {
            // Paused (no sink, or a suspended one) holds what it has; the
            // sound counts as not moving meanwhile.
            out.report_timing(state == PW_STREAM_STATE_STREAMING);
        }
    }

    // The data thread, each cycle: a cycle's worth from the ring, and the
    // output's thread woken when the ring runs low or has run out at the
    // sound's end. Nothing is queued when the ring is empty: the graph
    // plays silence for us.
    static void on_process(void *self) {
        auto &out = *static_cast<Session *>(self);
        const std::size_t stride = static_cast<std::size_t>(out.stream_format_.channels) * sizeof(std::int16_t);
        if (out.ring_.filled() > 0) {
            if (pw_buffer *buffer = pw_stream_dequeue_buffer(out.stream_)) {
                spa_data &data = buffer->buffer->datas[0];
                std::size_t frames = data.data != nullptr ? data.maxsize / stride : 0;
                if (buffer->requested != 0)
                    frames = static_cast<std::size_t>(std::min<std::uint64_t>(frames, buffer->requested));
                const std::size_t got = out.ring_.take(static_cast<std::int16_t *>(data.data), frames);
                data.chunk->offset = 0;
                data.chunk->stride = static_cast<std::int32_t>(stride);
                data.chunk->size = static_cast<std::uint32_t>(got * stride);
                buffer->size = got;
                pw_stream_queue_buffer(out.stream_, buffer);
            }
        }
        const bool low = out.ring_.filled() < out.low_frames_.load(std::memory_order_relaxed);
        if (low && !out.asked_.exchange(true, std::memory_order_acq_rel)) out.low_.ring();
    }

    static void on_drained(void *self) {
        auto &out = *static_cast<Session *>(self);
        if (out.play_ != Play::draining) return;
        out.source_ = nullptr;  // heard to its end
        out.unheard_.restart(out.format_.rate);
        if (out.resampler_) out.resampler_->clear();
        pw_stream_set_active(out.stream_, false);
        out.play_ = Play::idle;
    }

    // A sound's first fill: short, so that it is heard at once; the rest
    // follows on the next turn of the loop.
    void begin_fill() {
        low_frames_.store(static_cast<std::size_t>(stream_format_.rate * low_ms / 1000), std::memory_order_relaxed);
        fill(static_cast<std::size_t>(stream_format_.rate * first_ms / 1000));
        asked_.store(true, std::memory_order_relaxed);
        low_.ring();
    }

    // The ring has run low: filled again, and the sound's end met.
    void refill() {
        asked_.store(false, std::memory_order_release);
        if (stream_ == nullptr) return;
        if (play_ == Play::playing) {
            fill(std::numeric_limits<std::size_t>::max());
        } else if (play_ == Play::draining && !flushed_ && ring_.filled() == 0) {
            // All of it is with the stream: its tail plays out.
            flushed_ = true;
            pw_stream_flush(stream_, true);
        }
    }

    // Decodes up to `most` frames at the stream's rate into the ring, as
    // far as it has room, stopping early when a command waits.
    void fill(std::size_t most) {
        if (play_ != Play::playing || source_ == nullptr) return;
        while (most > 0 && !link_->commands.waiting()) {
            std::size_t frames = 0;
            std::int16_t *pcm = ring_.space(frames);
            frames = std::min(frames, most);
            if (frames == 0) break;
            Feed feed = this->feed();
            const std::size_t got =
                resampler_
                    ? resampler_->render(pcm, frames,
                                         [&](std::int16_t *in, std::size_t count) { return feed.render(in, count); })
                    : feed.render(pcm, frames);
            if (feed.held()) return;  // a command waits: this sound is over
            ring_.wrote(got);
            most -= got;
            if (got < frames) {  // its end: the rest plays out, then the tail
                play_ = Play::draining;
                flushed_ = false;
                low_frames_.store(1, std::memory_order_relaxed);  // woken once the ring is empty
                break;
            }
        }
        report_timing(true);
    }

    // Drops what the ring holds, on the data thread, between two cycles.
    void clear_ring() {
        pw_loop *data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(context_));
        pw_loop_invoke(
            data_loop,
            [](spa_loop *, bool, std::uint32_t, const void *, std::size_t, void *self) {
                static_cast<Session *>(self)->ring_.clear();
                return 0;
            },
            0, nullptr, 0, true, this);
    }

    // What was given and the graph has not played yet, in the sound's
    // frames: what our converter holds, the ring, the stream's queue and its
    // converter's, the way to the sink.
    void report_timing(bool playing) {
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0) return;
        const auto stream_rate = static_cast<std::uint64_t>(stream_format_.rate);
        std::uint64_t frames = ring_.filled() + time.queued + time.buffered;  // at the stream's rate
        if (time.delay > 0 && time.rate.denom != 0) {
            frames += static_cast<std::uint64_t>(time.delay) * time.rate.num * stream_rate / time.rate.denom;
        }
        frames = frames * static_cast<std::uint64_t>(format_.rate) / stream_rate;
        if (resampler_) frames += resampler_->held();
        feed().queued(frames, playing);
    }

    // The sound keeps where it was heard to when its stream goes; one that
    // was draining and was all heard is over.
    void keep_place() {
        if (source_ != nullptr && (play_ == Play::playing || play_ == Play::draining)) {
            if (!feed().lost(play_ == Play::draining)) source_ = nullptr;
        }
        unheard_.restart(format_.rate);
        if (resampler_) resampler_->clear();
    }

    void after_events() {
        if (core_lost_) {
            core_lost_ = stream_lost_ = waiting_for_sink_ = false;
            keep_place();
            drop_stream();
            disconnect();
            if (source_ != nullptr) next_try_ = Clock::now() + backoff_.next();
        } else if ((play_ == Play::playing || play_ == Play::draining) && linked_nowhere()) {
            // Played to no one from here on: the sound waits for a sink.
            stream_lost_ = false;
            keep_place();
            drop_stream();
            waiting_for_sink_ = source_ != nullptr;
            sink_came_ = false;
        } else if (stream_lost_) {
            // The stream alone went (destroyed, or refused its format): a new
            // one takes the sound up on the backoff.
            stream_lost_ = false;
            keep_place();
            drop_stream();
            if (source_ != nullptr) next_try_ = Clock::now() + backoff_.next();
        }
        if (waiting_for_sink_ && sink_came_) {
            waiting_for_sink_ = sink_came_ = false;
            if (source_ != nullptr && core_ != nullptr && stream_ == nullptr) start_sound();
        }
    }

    const std::shared_ptr<PipeWireLink> link_;
    const std::string socket_;
    pw_loop *const loop_;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    spa_hook core_listener_{};
    pw_stream *stream_ = nullptr;
    spa_hook stream_listener_{};
    PcmFormat stream_format_;               // the stream's own: at the graph's rate
    std::unique_ptr<Resampler> resampler_;  // from the sound's rate to the stream's, when they differ
    Play play_ = Play::none;
    Ring ring_;
    Bell low_;  // rung by the data thread when the ring runs low
    std::atomic<std::size_t> low_frames_{0};
    std::atomic<bool> asked_{false};  // low_ rung and not yet answered
    bool flushed_ = false;            // draining: the stream told to play out its tail
    bool answered_ = false;           // the daemon has answered this connection
    long graph_rate_ = 0;
    std::vector<long> allowed_rates_;

    pw_registry *registry_ = nullptr;
    spa_hook registry_listener_{};
    std::map<std::uint32_t, std::string> sinks_;                              // by node id: their names
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links_;  // by link id: from node, to node
    bool waiting_for_sink_ = false;  // the stream was played to no one: a sink's coming opens the next
    bool sink_came_ = false;

    bool quitting_ = false;
    bool core_lost_ = false;
    bool stream_lost_ = false;
    std::optional<Clock::time_point> next_try_;
    Backoff backoff_;
    Source *source_ = nullptr;  // what plays or waits to; nullptr once over
    PcmFormat format_;
    Unheard unheard_;
    SocketWatch socket_watch_;
};

}  // namespace

std::unique_ptr<Output> open_pipewire() {
    // Without a daemon that takes a connection, libpipewire is never set
    // up: a system without one pays nothing for it.
    std::string socket = daemon_socket();
    if (socket.empty() || !something_listens(socket)) return nullptr;
    auto link = std::make_shared<PipeWireLink>();
    if (link->bell.fd() < 0) return nullptr;
    init_pipewire();
    auto session = std::make_shared<Session>(link, std::move(socket));
    if (!session->ready()) return nullptr;
    if (!session->connect_first()) return nullptr;
    OutputThread thread([session = std::move(session)] { session->run(); });
    return std::make_unique<ThreadedOutput<Bell>>(std::move(link), std::move(thread));
}

}  // namespace tambro
