// The sound server's output, on the asynchronous client API: a pa_mainloop
// of our own, run by the output's thread (output_thread.h), which owns it
// and everything on it: the connection, the stream, the timers, the watch
// on the socket's folder. The Output is only the caller's side
// (threaded_output.h). The server holds seconds of sound and asks for more
// about twice a second. The stream runs at its sink's rate
// (PA_STREAM_FIX_RATE): where that is the sound's, the source decodes
// straight into the memory that pa_stream_begin_write hands out; elsewhere
// the Resampler converts into it, which costs far less than the server's
// own conversion (bench/README.md). A play or stop is a command handed to
// the thread (hand_off.h) through an eventfd the loop watches
// (pa_mainloop_wakeup alone can be lost when it comes while the loop is
// between polls); the thread takes it between two blocks of decoding, so
// neither waits for a write, nor for a server that does not answer.
//
// Once a sound plays it goes on until it ends, is replaced or stopped,
// whatever the server does: when the server goes, or the stream is killed,
// or its sink goes with no other, the sound is kept, rewound by what was
// queued and never heard (player.h's Feed), and a new stream takes it up
// as soon as a server or a sink answers again, tried on the one Backoff.
// The loop calls back for everything (a connection, a stream, a drain all
// come later), so this output keeps its own states instead of a Player's:
// one State below, and go() is where it changes.
#include <errno.h>
#include <poll.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>
#include <pulse/utf8.h>
#include <pulse/xmalloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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
#include "outputs/resampler.h"
#include "outputs/threaded_output.h"
#include "outputs/unheard.h"

namespace tambro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the server holds for us, and how much it asks for at once: with
// these the thread wakes about twice a second, and a stall of the whole
// process shorter than about 1.5 s is not heard. A larger queue costs the
// same CPU and more of the server's shared memory; the server's default
// small request costs several times the CPU (bench/README.md).
constexpr long target_ms = 2000;
constexpr long request_ms = 500;
// The start: this much goes to the server at once, and playback starts as
// soon as it is there; the rest of the first request follows a loop turn
// later, after it has been sent.
constexpr long first_ms = 100;
// A connection that nothing takes (nor refuses) within this counts as no
// server, at Init and at every later try: a TCP server whose host does not
// answer. One that a server has taken is waited for however long the
// server takes to answer: a server that hangs answers when it goes on, and
// libpulse ends the connection after 30 s of silence, to be tried again.
constexpr milliseconds connect_timeout{500};
// A whole new connection costs the client far more than a try may (a
// connection's shared memory pool, its configuration read again), so a
// try at the unix socket that last answered first knocks on it, and goes
// on only when something is there. Every few tries go on regardless, in
// case the server has come back somewhere else.
constexpr unsigned full_try_every = 8;
// A server's socket appearing in the folder being watched brings the next
// try forward to this long after, once the server listens on it.
constexpr milliseconds socket_settle{10};
// How often the server is asked what it has played, so that a lost stream
// knows what was never heard. Between two answers the server plays at the
// sound's pace; this only bounds the drift.
constexpr milliseconds timing_period{2000};

std::uint32_t bytes_for(long ms, PcmFormat format) {
    return static_cast<std::uint32_t>(format.rate * ms / 1000) * static_cast<std::uint32_t>(format.channels) *
           sizeof(std::int16_t);
}

bool is_over(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }

// The unix socket a connected context reached, if that is what it reached.
std::string socket_path(pa_context *context) {
    const char *server = pa_context_get_server(context);
    if (server == nullptr) return {};
    std::string path = server;
    if (path.rfind("unix:", 0) == 0) path.erase(0, 5);
    return !path.empty() && path[0] == '/' && path.size() < sizeof(sockaddr_un{}.sun_path) ? path : std::string();
}

bool is_over(pa_stream_state_t state) { return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED; }

// The mixer shows the program's own name, not the library's.
std::string program_name() {
    const char *name = program_invocation_short_name;
    if (name == nullptr || *name == '\0') return "tambro";
    char *valid = pa_utf8_filter(name);
    std::string result = valid != nullptr ? valid : "tambro";
    pa_xfree(valid);
    return result;
}

// Owners of libpulse's objects: each lets go of its own, with its
// callbacks taken off first, so that nothing calls back into an Output
// that has moved on.
struct FreeLoop {
    void operator()(pa_mainloop *loop) const noexcept { pa_mainloop_free(loop); }
};
using Loop = std::unique_ptr<pa_mainloop, FreeLoop>;

// Disconnecting is what makes the server drop our stream at once,
// answering or not; nothing waits for it.
struct EndContext {
    void operator()(pa_context *context) const noexcept {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
using Context = std::unique_ptr<pa_context, EndContext>;

struct EndStream {
    void operator()(pa_stream *stream) const noexcept {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
using Stream = std::unique_ptr<pa_stream, EndStream>;

// An operation whose answer no longer matters is cancelled, so that its
// callback never comes.
struct CancelOperation {
    void operator()(pa_operation *operation) const noexcept {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
};
using Operation = std::unique_ptr<pa_operation, CancelOperation>;

// The sink a server puts streams on when it has no other: it plays to no one
// (the same name on both servers that speak this protocol).
bool plays_nowhere(pa_stream *stream) {
    const char *sink = pa_stream_get_device_name(stream);
    return sink != nullptr && std::strcmp(sink, "auto_null") == 0;
}

void forget(pa_operation *operation) {
    if (operation != nullptr) pa_operation_unref(operation);
}

// A time event of the loop, due once.
class Timer {
public:
    Timer() = default;
    Timer(pa_mainloop_api *api, milliseconds delay, pa_time_event_cb_t callback, void *self) : api_(api) {
        timeval when{};
        if (delay.count() > 0) {
            pa_gettimeofday(&when);
            pa_timeval_add(&when, static_cast<pa_usec_t>(delay.count()) * PA_USEC_PER_MSEC);
        }  // else long past: due at once
        event_ = api_->time_new(api_, &when, callback, self);
        if (event_ == nullptr) throw std::bad_alloc();
    }
    ~Timer() { reset(); }
    Timer(Timer &&other) noexcept : api_(other.api_), event_(other.event_) { other.event_ = nullptr; }
    Timer &operator=(Timer &&other) noexcept {
        if (this != &other) {
            reset();
            api_ = other.api_;
            event_ = other.event_;
            other.event_ = nullptr;
        }
        return *this;
    }
    void reset() noexcept {
        if (event_ != nullptr) api_->time_free(event_);
        event_ = nullptr;
    }

private:
    pa_mainloop_api *api_ = nullptr;
    pa_time_event *event_ = nullptr;
};

using PulseLink = Link<Bell>;

// The output's thread's work: the loop and everything on it. Made on the
// caller's thread, which runs it until the first connection is taken (or
// none is); from then on the output's thread alone runs it, and destroys it
// at its end.
class Session {
public:
    explicit Session(std::shared_ptr<PulseLink> link)
        : link_(std::move(link)), loop_(pa_mainloop_new()), api_(loop_ ? pa_mainloop_get_api(loop_.get()) : nullptr) {
        if (!loop_) throw std::bad_alloc();
        pa_mainloop_set_poll_func(loop_.get(), poll_quietly, this);
        bell_event_ = api_->io_new(api_, link_->bell.fd(), PA_IO_EVENT_INPUT, on_bell, this);
        if (bell_event_ == nullptr) throw std::bad_alloc();
        if (socket_watch_.fd() >= 0) {
            socket_event_ = api_->io_new(api_, socket_watch_.fd(), PA_IO_EVENT_INPUT, on_socket_folder, this);
        }
    }

    ~Session() {
        timer_.reset();
        drain_.reset();
        timing_.reset();
        stream_.reset();
        context_.reset();
        if (socket_event_ != nullptr) api_->io_free(socket_event_);
        api_->io_free(bell_event_);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The caller's thread, at Init: connects, and runs the loop until a
    // server has taken the connection, which it does at once when one is
    // there, or until it is refused or nothing takes it in connect_timeout.
    // A server that took it and does not answer (it hangs) counts as there:
    // the thread waits for its answer as for a server that went away. True
    // when a server took it.
    bool connect_first() {
        go(State::connecting);
        while (state_ == State::connecting && !broken_) {
            if (pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0) return false;
        }
        return !broken_ && state_ != State::no_server;
    }

    // The output's thread, until the quit.
    void run() {
        while (!quitting_) {
            if (pa_mainloop_iterate(loop_.get(), 1, nullptr) < 0 || broken_) {
                // The loop cannot wait any more: nothing plays, and the
                // thread answers the commands without spinning, until the
                // quit.
                source_ = nullptr;
                go(State::no_server);
                while (!quitting_) {
                    link_->commands.wait();
                    const std::optional<Command> command = link_->commands.take();
                    quitting_ = command && command->kind == Command::Kind::quit;
                }
            }
        }
    }

private:
    // Where the loop's thread stands. `source_` is the sound, playing or
    // waiting to; a state that needs a timer has timer_, which a change of
    // state always ends.
    enum class State {
        no_server,         // no connection; while a sound waits, timer_ is the next try
        connecting,        // a connection on its way that nothing has taken yet; timer_ is its deadline
        taken,             // a server has taken it and not answered yet: it may hang, and is waited for
        ready,             // connected, nothing plays; stream_ may be an idle one, kept for the next sound
        opening,           // a stream on its way for the sound
        starting,          // its first block sent; timer_ sends the rest on the next turn
        playing,           // the server asks and the source fills
        draining,          // the source has ended and its tail plays out
        waiting_for_sink,  // connected, the stream lost: a sink event or timer_ opens the next
    };

    using Command = OutputCommand;

    // The loop's poll. libpulse's own writes a poll that fails to stderr,
    // which is the caller's: this one keeps the failure for run() to meet.
    static int poll_quietly(pollfd *fds, unsigned long count, int timeout_ms, void *self) {
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready >= 0) return ready;
        if (errno != EINTR) static_cast<Session *>(self)->broken_ = true;
        return 0;
    }

    // The one place the state changes: what the old state held that the
    // new one does not is let go, and the new one's work begins. A state
    // whose work cannot begin names the one to go to instead.
    void go(State next) {
        for (;;) {
            timer_.reset();
            if (next != State::draining) drain_.reset();
            state_ = next;
            next = enter(next);
            if (next == state_) return;
        }
    }

    State enter(State state) {
        switch (state) {
        case State::no_server:
            drop_stream();
            context_.reset();
            if (source_ != nullptr) timer_ = after(backoff_.next());
            return state;
        case State::connecting:
            if (!socket_path_.empty() && ++tries_ % full_try_every != 0 && !something_listens(socket_path_)) {
                return State::no_server;
            }
            return connect() ? (timer_ = after(connect_timeout), state) : State::no_server;
        case State::taken:
            return state;
        case State::ready:
            return state;
        case State::opening:
            if (source_ == nullptr) return State::ready;
            if (stream_ && stream_format_ == format_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) {
                // The idle stream takes the sound, under the sound's name.
                pa_proplist *properties = sound_properties();
                forget(pa_stream_proplist_update(stream_.get(), PA_UPDATE_REPLACE, properties, nullptr, nullptr));
                pa_proplist_free(properties);
                return State::starting;
            }
            drop_stream();
            return open_stream() ? state : State::ready;
        case State::starting:
            if (!convert_for_stream()) {
                source_ = nullptr;  // no memory to convert it in: it cannot play
                return State::ready;
            }
            unheard_.restart(format_.rate);
            timing_.reset();
            timing_asked_ = {};
            switch (write_block(bytes_for(first_ms, stream_format()))) {
            case Written::more:
                timer_ = after(milliseconds{0});
                return state;
            case Written::ended:
                return State::draining;
            case Written::failed:
                return state;  // the stream is going: its state callback follows
            }
            return state;
        case State::playing:
            return fill();
        case State::draining:
            drain_.reset(pa_stream_drain(stream_.get(), on_drained, this));
            return state;
        case State::waiting_for_sink:
            drop_stream();
            // With no sink at all, the server's sink events say when one
            // comes; after anything else, try again on the timer.
            if (!wait_for_sink_event_) timer_ = after(backoff_.next());
            return state;
        }
        return state;
    }

    // The events, each mapped to a change of state.

    static void on_bell(pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *self) {
        auto &out = *static_cast<Session *>(self);
        out.link_->bell.clear();
        if (const std::optional<Command> command = out.link_->commands.take()) out.handle(*command);
    }

    void handle(const Command &command) {
        switch (command.kind) {
        case Command::Kind::play:
            let_go();
            source_ = command.source;
            format_ = command.format;
            backoff_.reset();
            tries_ = 0;
            switch (state_) {
            case State::no_server:
                go(State::connecting);
                break;
            case State::connecting:
            case State::taken:
                break;  // the stream opens once the server answers
            case State::opening:
                if (stream_format_ != format_) go(State::opening);
                break;
            default:
                go(State::opening);
                break;
            }
            break;
        case Command::Kind::stop:
            let_go();
            if (state_ != State::connecting && state_ != State::taken) {
                go(context_ ? State::ready : State::no_server);
            }
            break;
        case Command::Kind::quit:
            let_go();
            go(State::no_server);
            quitting_ = true;
            break;
        }
    }

    // The sound that plays, if any, stops at once: its source is let go
    // and what the server holds is dropped.
    void let_go() {
        source_ = nullptr;
        unheard_.restart(format_.rate);
        timing_.reset();
        if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY &&
            (state_ == State::starting || state_ == State::playing || state_ == State::draining)) {
            forget(pa_stream_flush(stream_.get(), nullptr, nullptr));
        }
    }

    static void on_context_state(pa_context *context, void *self) {
        auto &out = *static_cast<Session *>(self);
        const pa_context_state_t state = pa_context_get_state(context);
        const bool on_its_way = out.state_ == State::connecting || out.state_ == State::taken;
        if ((state == PA_CONTEXT_AUTHORIZING || state == PA_CONTEXT_SETTING_NAME) && out.state_ == State::connecting) {
            // The connection is taken: its deadline is over, and its server
            // is waited for, answering or not.
            out.learn_socket(socket_path(context));
            out.go(State::taken);
        } else if (state == PA_CONTEXT_READY && on_its_way) {
            out.backoff_.reset();
            out.tries_ = 0;
            out.learn_socket(socket_path(context));
            out.watch_sinks();
            out.go(out.source_ != nullptr ? State::opening : State::ready);
        } else if (is_over(state)) {
            out.keep_place();
            out.go(State::no_server);
        }
    }

    static void on_stream_state(pa_stream *stream, void *self) {
        auto &out = *static_cast<Session *>(self);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY && out.state_ == State::opening) {
            out.fit_buffer_to_rate();
            if (plays_nowhere(stream)) {
                out.wait_for_sink_event_ = true;
                out.go(State::waiting_for_sink);
            } else {
                out.go(State::starting);
            }
        } else if (is_over(state) && out.context_ && pa_context_get_state(out.context_.get()) == PA_CONTEXT_READY) {
            // The stream alone is gone (killed, or its sink with no other):
            // the connection lives, so a new stream takes the sound up.
            out.wait_for_sink_event_ = pa_context_errno(out.context_.get()) == PA_ERR_NOENTITY;
            out.keep_place();
            out.go(out.source_ != nullptr ? State::waiting_for_sink : State::ready);
        }  // with the connection gone too, its own callback sees to both
    }

    // A stream moved to the server's stand-in for no sink at all has lost
    // its output as surely as one the server killed: what it is given there
    // is played to no one, and the sound would come back later on, ahead.
    //
    // Moved to a sink of another rate, the stream keeps its own and the
    // server converts: a new stream at the new rate would be heard from a
    // gap, with the server's queue sent again, and naming the new sink to
    // it would keep it there when the default changes. Moves are rare, and
    // the next stream opens at the new rate.
    static void on_moved(pa_stream *stream, void *self) {
        auto &out = *static_cast<Session *>(self);
        if (!plays_nowhere(stream)) return;
        if (out.state_ != State::starting && out.state_ != State::playing && out.state_ != State::draining) return;
        out.wait_for_sink_event_ = true;
        out.keep_place();
        out.go(State::waiting_for_sink);
    }

    // A new sink, one gone (the stand-in, say) or a new default: the sink
    // that a new stream would play on may have changed.
    static void on_sink_event(pa_context *, pa_subscription_event_type_t event, std::uint32_t, void *self) {
        auto &out = *static_cast<Session *>(self);
        const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const bool sinks_changed = (facility == PA_SUBSCRIPTION_EVENT_SINK &&
                                    (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE)) ||
                                   (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE);
        if (sinks_changed && out.state_ == State::waiting_for_sink && out.wait_for_sink_event_) {
            out.go(State::opening);
        }
    }

    // Not a change of state: the wait for the next try is cut short.
    static void on_socket_folder(pa_mainloop_api *, pa_io_event *, int, pa_io_event_flags_t, void *self) {
        auto &out = *static_cast<Session *>(self);
        if (out.socket_watch_.socket_made() && out.state_ == State::no_server && out.source_ != nullptr) {
            out.timer_ = out.after(socket_settle);
        }
    }

    static void on_timer(pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
        auto &out = *static_cast<Session *>(self);
        switch (out.state_) {
        case State::no_server:
            out.go(State::connecting);
            break;
        case State::connecting:  // its deadline: a connection nothing takes counts as no server
            out.go(State::no_server);
            break;
        case State::starting:
        case State::playing:  // the next block of a start
            out.go(State::playing);
            break;
        case State::waiting_for_sink:
            out.go(State::opening);
            break;
        default:
            break;
        }
    }

    static void on_write(pa_stream *, std::size_t, void *self) {
        auto &out = *static_cast<Session *>(self);
        if (out.state_ != State::playing) return;
        const State next = out.fill();
        if (next != State::playing) out.go(next);
        out.ask_timing();
    }

    static void on_drained(pa_stream *, int success, void *self) {
        auto &out = *static_cast<Session *>(self);
        pa_operation_unref(out.drain_.release());  // done: nothing to cancel
        if (success && out.state_ == State::draining) {
            out.source_ = nullptr;  // heard to its end
            out.go(State::ready);
        }
    }

    static void on_timing(pa_stream *stream, int success, void *self) {
        auto &out = *static_cast<Session *>(self);
        pa_operation_unref(out.timing_.release());
        const pa_timing_info *info = success ? pa_stream_get_timing_info(stream) : nullptr;
        if (info == nullptr || info->write_index_corrupt || info->read_index_corrupt) return;
        const std::int64_t queued_bytes = std::max<std::int64_t>(0, info->write_index - info->read_index);
        const auto frame_bytes = static_cast<std::int64_t>(out.format_.channels) * 2;
        // In frames of the sound, as Unheard counts: the stream's converted
        // back, and what the resampler has taken and not given yet.
        const auto rate = static_cast<std::uint64_t>(out.format_.rate);
        const auto stream_rate = static_cast<std::uint64_t>(out.stream_rate_);
        const std::uint64_t queued =
            (static_cast<std::uint64_t>(queued_bytes / frame_bytes) * rate + stream_rate / 2) / stream_rate;
        const std::uint64_t latency = info->sink_usec * rate / PA_USEC_PER_SEC;
        const std::uint64_t held = out.resampler_ ? out.resampler_->held() : 0;
        out.unheard_.timing(queued + latency + held, info->playing != 0, Clock::now());
    }

    // The work of the states.

    bool connect() {
        context_.reset(pa_context_new(api_, program_name().c_str()));
        // Never a server started for us, on any try: libpulse would spawn
        // one unless a server is named.
        if (!context_ || pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            context_.reset();
            return false;
        }
        // Watched only now: a refused connection may fail within the call.
        if (is_over(pa_context_get_state(context_.get()))) {
            context_.reset();
            return false;
        }
        watch_context();
        return true;
    }

    void learn_socket(std::string path) {
        socket_path_ = std::move(path);
        if (!socket_path_.empty()) socket_watch_.watch(socket_path_);
    }

    void watch_context() { pa_context_set_state_callback(context_.get(), on_context_state, this); }

    // Sink and server events tell a sound that waits for a sink when one
    // comes or the default changes; they come only when those change.
    void watch_sinks() {
        pa_context_set_subscribe_callback(context_.get(), on_sink_event, this);
        forget(pa_context_subscribe(
            context_.get(),
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
            nullptr));
    }

    // What a mixer shows for the sound, and its role, so that a role's
    // policies (ducking, corking for a call) apply. The caller frees it.
    pa_proplist *sound_properties() {
        pa_proplist *properties = pa_proplist_new();
        // A sound replaced meanwhile is not asked: its stream is dropped anyway.
        const char *sound = "tambro";
        link_->commands.reading([&] { sound = source_->name(); });
        char *name = pa_utf8_filter(sound);
        pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, name != nullptr && *name != '\0' ? name : "tambro");
        pa_xfree(name);
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
        return properties;
    }

    // At the sink's rate, whatever the sound's: a conversion there would
    // be the server's.
    bool open_stream() {
        const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(format_.rate),
                                  static_cast<std::uint8_t>(format_.channels)};
        pa_proplist *properties = sound_properties();
        stream_.reset(pa_stream_new_with_proplist(context_.get(), nullptr, &spec, nullptr, properties));
        pa_proplist_free(properties);
        if (!stream_) {
            source_ = nullptr;
            return false;
        }
        stream_format_ = format_;
        pa_stream_set_state_callback(stream_.get(), on_stream_state, this);
        pa_stream_set_write_callback(stream_.get(), on_write, this);
        pa_stream_set_moved_callback(stream_.get(), on_moved, this);
        const pa_buffer_attr attr = buffer_attr(format_);
        if (pa_stream_connect_playback(stream_.get(), nullptr, &attr, PA_STREAM_FIX_RATE, nullptr, nullptr) < 0) {
            stream_.reset();
            source_ = nullptr;
            return false;
        }
        return true;
    }

    static pa_buffer_attr buffer_attr(PcmFormat format) {
        return {
            .maxlength = static_cast<std::uint32_t>(-1),
            .tlength = bytes_for(target_ms, format),
            .prebuf = bytes_for(first_ms, format),
            .minreq = bytes_for(request_ms, format),
            .fragsize = static_cast<std::uint32_t>(-1),
        };
    }

    // The stream's format: the sound's channels at the rate the server gave
    // it. Valid once it is ready.
    PcmFormat stream_format() const { return {stream_rate_, format_.channels}; }

    // A new stream at a rate of its sink's: the server took the sizes asked
    // in bytes of the sound's rate, and is asked again in its own, so that
    // they last as long.
    void fit_buffer_to_rate() {
        stream_rate_ = static_cast<long>(pa_stream_get_sample_spec(stream_.get())->rate);
        if (stream_rate_ == format_.rate) return;
        const pa_buffer_attr attr = buffer_attr(stream_format());
        forget(pa_stream_set_buffer_attr(stream_.get(), &attr, nullptr, nullptr));
    }

    // The sound starts on the stream: converted when their rates differ,
    // from nothing held. False when no resampler can be made.
    bool convert_for_stream() {
        if (stream_rate_ == format_.rate) {
            resampler_.reset();
            return true;
        }
        if (resampler_ && resampler_->from() == format_.rate && resampler_->to() == stream_rate_ &&
            resampler_->channels() == format_.channels) {
            resampler_->clear();
            return true;
        }
        resampler_ = Resampler::make(format_.rate, stream_rate_, format_.channels);
        return resampler_ != nullptr;
    }

    // The stream that carried the sound is lost (called before the state
    // moves on): the sound keeps where it was heard to, rewound by what the
    // server held and never played, and what the resampler held (cleared
    // when the next stream starts). One that was draining and was all
    // heard is over.
    void keep_place() {
        if (source_ != nullptr &&
            (state_ == State::starting || state_ == State::playing || state_ == State::draining)) {
            if (!feed().lost(state_ == State::draining)) source_ = nullptr;
        }
        unheard_.restart(format_.rate);
    }

    // How the sound is pulled, and what of it the server has not played.
    Feed feed() { return Feed(link_->commands, source_, unheard_, format_.rate); }

    void drop_stream() {
        timing_.reset();
        stream_.reset();
    }

    // What the server has played, asked for now and then while it plays.
    void ask_timing() {
        if (timing_ || !stream_ || Clock::now() - timing_asked_ < timing_period) return;
        timing_asked_ = Clock::now();
        timing_.reset(pa_stream_update_timing_info(stream_.get(), on_timing, this));
    }

    enum class Written { more, ended, failed };

    // Writes what the server asks for, in blocks, stopping early when a
    // command waits. The state to be in after. While the server holds less
    // than it asks for, as after a start, a block is no longer than what it
    // holds and is sent on the next loop turn, before the next is made:
    // decoding all of the first request at once on a slow machine outlasts
    // what plays meanwhile, and is heard as a gap.
    State fill() {
        const pa_buffer_attr *attr = pa_stream_get_buffer_attr(stream_.get());
        const std::size_t least = bytes_for(first_ms, stream_format());
        while (!link_->commands.waiting()) {
            const std::size_t wanted = pa_stream_writable_size(stream_.get());
            if (wanted == static_cast<std::size_t>(-1)) break;
            const std::size_t held = attr != nullptr && attr->tlength > wanted ? attr->tlength - wanted : 0;
            const std::size_t block = std::min(wanted, std::max(held, least));
            const Written written = write_block(block);
            if (written == Written::ended) return State::draining;
            if (written == Written::failed) break;
            if (block < wanted) {
                timer_ = after(milliseconds{0});
                break;
            }
        }
        return State::playing;
    }

    // One block of at most `wanted` bytes, decoded (and converted) into the
    // server's memory. `failed` when nothing more can be written now. At a
    // natural end a resampler's tail comes out before `ended`.
    Written write_block(std::size_t wanted) {
        const std::size_t frame_bytes = static_cast<std::size_t>(format_.channels) * sizeof(std::int16_t);
        if (wanted < frame_bytes) return Written::failed;
        void *memory = nullptr;
        std::size_t size = wanted;
        if (pa_stream_begin_write(stream_.get(), &memory, &size) < 0 || memory == nullptr) {
            return Written::failed;  // the connection is going; its callback follows
        }
        const std::size_t frames = std::min(size, wanted) / frame_bytes;
        auto *pcm = static_cast<std::int16_t *>(memory);
        Feed feed = this->feed();
        const auto pull = [&feed](std::int16_t *into, std::size_t count) { return feed.render(into, count); };
        std::size_t got = 0;
        if (frames > 0) got = resampler_ ? resampler_->render(pcm, frames, pull) : pull(pcm, frames);
        if (feed.held()) {
            pa_stream_cancel_write(stream_.get());
            return Written::failed;  // a command waits: this sound is over
        }
        if (got == 0) {
            pa_stream_cancel_write(stream_.get());
        } else if (pa_stream_write(stream_.get(), memory, got * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return Written::failed;
        }
        return got < frames ? Written::ended : Written::more;  // at a natural end the tail plays out
    }

    Timer after(milliseconds delay) { return Timer(api_, delay, on_timer, this); }

    // Shared with the Output: the commands, and the bell rung for each.
    const std::shared_ptr<PulseLink> link_;

    // Declared before what lives on it, so that it goes last.
    Loop loop_;
    pa_mainloop_api *const api_;
    pa_io_event *bell_event_ = nullptr;

    bool broken_ = false;  // the loop's poll failed
    bool quitting_ = false;
    State state_ = State::no_server;
    Context context_;
    Stream stream_;  // declared after context_, so that it goes first
    PcmFormat stream_format_;
    Operation drain_;   // while draining
    Operation timing_;  // a timing request on its way
    Clock::time_point timing_asked_;
    Timer timer_;  // the state's own
    Backoff backoff_;
    std::string socket_path_;  // where the server last answered, when a unix socket
    unsigned tries_ = 0;       // since a server last answered, or the sound came
    bool wait_for_sink_event_ = false;
    Source *source_ = nullptr;  // what plays or waits to; nullptr once over
    PcmFormat format_;
    Unheard unheard_;
    // The stream's own rate once it is ready (the sink's), and while that is
    // not the sound's, what converts between them.
    long stream_rate_ = 0;
    std::unique_ptr<Resampler> resampler_;

    SocketWatch socket_watch_;
    pa_io_event *socket_event_ = nullptr;
};

}  // namespace

std::unique_ptr<Output> open_pulse() {
    auto link = std::make_shared<PulseLink>();
    if (link->bell.fd() < 0) return nullptr;
    auto session = std::make_shared<Session>(link);
    // A server that took the connection and does not answer hangs: the
    // output waits for it as for one that went away, since on a desktop
    // ALSA's default device would lead to the same server.
    if (!session->connect_first()) return nullptr;
    OutputThread thread([session = std::move(session)] { session->run(); });
    return std::make_unique<ThreadedOutput<Bell>>(std::move(link), std::move(thread));
}

}  // namespace tambro
