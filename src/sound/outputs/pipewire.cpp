// PipeWire's own protocol, on libpipewire: a pw_loop of our own, whose fd
// the output's thread (output_thread.h) polls beside the command bell and
// the runtime folder's watch, so the thread sleeps until one of them has
// something; no pw_thread_loop. The stream's process callback comes on
// this loop, not on the real-time data thread, so the source is read on
// the output's thread alone, as everywhere (hand_off.h).
//
// The stream asks for a long node latency, so that it never makes the graph
// run faster than its largest quantum: the cost of a graph is per cycle, for
// every node in it. The session manager links it to the default sink and
// keeps it linked: a sink removed, a new one made or a new default move it,
// and until there is a sink it is simply paused, what it holds kept.
// Only the daemon's going loses what was queued: the sound is rewound by
// what was never heard (player.h's Feed) and a new connection takes it up
// as soon as the daemon answers, tried on the one Backoff and at once when
// its socket is made anew.
#include <poll.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "outputs/backends.h"
#include "outputs/backoff.h"
#include "outputs/player.h"
#include "outputs/posix/bell.h"
#include "outputs/posix/socket_watch.h"
#include "outputs/threaded_output.h"
#include "outputs/unheard.h"

namespace tambro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than any graph's largest quantum (2048 frames at 48 kHz by
// default, 8192 at most), so that the graph's own clock decides.
constexpr long node_latency_ms = 250;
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

using PipeWireLink = Link<Bell>;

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

    // The output's thread, until the quit.
    void run() {
        pw_loop_enter(loop_);
        while (!quitting_) {
            pollfd fds[3] = {
                {link_->bell.fd(), POLLIN, 0}, {pw_loop_get_fd(loop_), POLLIN, 0}, {socket_watch_.fd(), POLLIN, 0}};
            const nfds_t count = socket_watch_.fd() >= 0 ? 3 : 2;
            const int ready = ::poll(fds, count, timeout_ms());
            if (ready < 0 && errno != EINTR) {
                // Nothing can be waited on any more: nothing plays, and the
                // thread answers the commands without spinning.
                wait_for_quit();
                break;
            }
            if (fds[1].revents != 0) pw_loop_iterate(loop_, 0);
            after_events();
            if (count == 3 && fds[2].revents != 0 && socket_watch_.socket_made() && core_ == nullptr) {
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
        if (stream_ != nullptr && (play_ == Play::playing || play_ == Play::draining)) {
            pw_stream_flush(stream_, false);
            pw_stream_set_active(stream_, false);
            play_ = Play::idle;
        }
        next_try_.reset();  // retries are for a sound that waits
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
            events.done = on_core_done;
            events.error = on_core_error;
            return events;
        }();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        // The daemon's answer to this says that it is there, not hanging.
        pw_core_sync(core_, PW_ID_CORE, 0);
        return true;
    }

    void disconnect() {
        if (core_ == nullptr) return;
        spa_hook_remove(&core_listener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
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
        if (stream_ == nullptr) start_sound();
    }

    // The sound on a stream: the idle one when it has the sound's format,
    // else a new one.
    void start_sound() {
        if (stream_ != nullptr && play_ == Play::idle && stream_format_ == format_) {
            const std::string name = sound_name();
            const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_NAME, name.c_str());
            const spa_dict dict = SPA_DICT_INIT(&item, 1);
            pw_stream_update_properties(stream_, &dict);
            pw_stream_set_active(stream_, true);
            play_ = Play::playing;
            return;
        }
        drop_stream();
        if (!open_stream()) {
            drop_stream();
            source_ = nullptr;
        }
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
        char latency[32];
        std::snprintf(latency, sizeof latency, "%ld/%ld", format_.rate * node_latency_ms / 1000, format_.rate);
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
        stream_format_ = format_;

        std::uint8_t pod[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod, sizeof pod);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = static_cast<std::uint32_t>(format_.rate);
        info.channels = static_cast<std::uint32_t>(format_.channels);
        if (format_.channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (format_.channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        }
        const spa_pod *params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) return false;
        play_ = Play::playing;
        return true;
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

    static void on_process(void *self) { static_cast<Session *>(self)->fill(); }

    static void on_drained(void *self) {
        auto &out = *static_cast<Session *>(self);
        if (out.play_ != Play::draining) return;
        out.source_ = nullptr;  // heard to its end
        out.unheard_.restart(out.format_.rate);
        pw_stream_set_active(out.stream_, false);
        out.play_ = Play::idle;
    }

    // Fills every buffer the stream has free, stopping early when a
    // command waits.
    void fill() {
        if (play_ != Play::playing || source_ == nullptr) return;
        const std::size_t stride = static_cast<std::size_t>(format_.channels) * sizeof(std::int16_t);
        while (pw_buffer *buffer = pw_stream_dequeue_buffer(stream_)) {
            spa_data &data = buffer->buffer->datas[0];
            std::size_t frames = data.data != nullptr ? data.maxsize / stride : 0;
            if (buffer->requested != 0) frames = std::min<std::size_t>(frames, buffer->requested);
            Feed feed = this->feed();
            const std::size_t got = frames == 0 ? 0 : feed.render(static_cast<std::int16_t *>(data.data), frames);
            data.chunk->offset = 0;
            data.chunk->stride = static_cast<std::int32_t>(stride);
            data.chunk->size = static_cast<std::uint32_t>(got * stride);
            buffer->size = got;
            pw_stream_queue_buffer(stream_, buffer);
            if (feed.held()) return;  // a command waits: this sound is over
            if (got < frames) {       // its end: the tail plays out
                play_ = Play::draining;
                pw_stream_flush(stream_, true);
                break;
            }
        }
        report_timing(true);
    }

    // What the stream holds and the graph has not played yet, in the
    // sound's frames: its queue, the converter's, the way to the sink.
    void report_timing(bool playing) {
        pw_time time{};
        if (pw_stream_get_time_n(stream_, &time, sizeof time) < 0) return;
        std::uint64_t frames = time.queued + time.buffered;
        if (time.delay > 0 && time.rate.denom != 0) {
            frames += static_cast<std::uint64_t>(time.delay) * time.rate.num *
                      static_cast<std::uint64_t>(format_.rate) / time.rate.denom;
        }
        feed().queued(frames, playing);
    }

    // The sound keeps where it was heard to when its stream goes; one that
    // was draining and was all heard is over.
    void keep_place() {
        if (source_ != nullptr && (play_ == Play::playing || play_ == Play::draining)) {
            if (!feed().lost(play_ == Play::draining)) source_ = nullptr;
        }
        unheard_.restart(format_.rate);
    }

    void after_events() {
        if (core_lost_) {
            core_lost_ = stream_lost_ = false;
            keep_place();
            drop_stream();
            disconnect();
            if (source_ != nullptr) next_try_ = Clock::now() + backoff_.next();
        } else if (stream_lost_) {
            // The stream alone went (destroyed, or refused its format): a new
            // one takes the sound up on the backoff.
            stream_lost_ = false;
            keep_place();
            drop_stream();
            if (source_ != nullptr) next_try_ = Clock::now() + backoff_.next();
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
    PcmFormat stream_format_;
    Play play_ = Play::none;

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
    if (!session->connect_first()) return nullptr;
    OutputThread thread([session = std::move(session)] { session->run(); });
    return std::make_unique<ThreadedOutput<Bell>>(std::move(link), std::move(thread));
}

}  // namespace tambro
