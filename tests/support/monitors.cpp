/*
 * Records several PulseAudio sources at once on one main loop and tells the sink when each becomes
 * ready, delivers samples or is lost. run() connects a context; once that is ready, each source is
 * looked up by name and given a record stream, whose callbacks feed the sink. A failed connection
 * or source sets a timer and is tried again 20 ms later. The callbacks run on the thread that
 * called run(), so the state they share needs no lock.
 */
#include "tambro_test/monitors.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <stdexcept>
#include <utility>

namespace tambro::test {

namespace {

// Often enough that a server or sink that answers again is heard within a
// fragment or so of it; a failed try costs the server next to nothing.
constexpr pa_usec_t retry_usec = 20'000;
constexpr std::size_t frame_bytes = Monitors::channels * sizeof(std::int16_t);
constexpr std::uint32_t fragment_bytes = Monitors::rate / 200 * frame_bytes;  // 5 ms

}  // namespace

// Holds everything the callbacks work on. They get a pointer to this or to one Source as userdata,
// so neither may move while the loop exists.
struct Monitors::State {
    struct Source {
        State *state = nullptr;
        std::size_t index = 0;
        std::string name;
        pa_stream *stream = nullptr;
        bool ready = false;
        bool found = false;  // the server has told of the source
        pa_time_event *retry = nullptr;
    };

    std::vector<Source> sources;
    Sink sink;
    int stop_fd;
    pa_mainloop *loop = nullptr;
    pa_mainloop_api *api = nullptr;
    pa_context *context = nullptr;
    pa_time_event *reconnect = nullptr;
    pa_io_event *stop_watch = nullptr;

    State(std::vector<std::string> names, Sink s, int fd) : sink(std::move(s)), stop_fd(fd) {
        // Sized once, here: PulseAudio keeps addresses of the elements, which a later growth of
        // the vector would leave dangling.
        sources.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            sources[i].state = this;
            sources[i].index = i;
            sources[i].name = std::move(names[i]);
        }
    }

    // The time is that of this call, when the event reached the process, not when the sound was
    // captured.
    void tell(Event event, const Source &source, const std::int16_t *samples = nullptr, std::size_t frames = 0) {
        sink(event, source.index, Clock::now(), samples, frames);
    }

    // --- timers -------------------------------------------------------------

    pa_time_event *after(pa_usec_t usec, pa_time_event_cb_t callback, void *userdata) {
        timeval when{};
        // The loop's timers take an absolute wall-clock time, so the delay is added to the
        // present. They fire once; each callback frees its own event.
        pa_gettimeofday(&when);
        pa_timeval_add(&when, usec);
        return api->time_new(api, &when, callback, userdata);
    }

    // --- the connection -----------------------------------------------------

    void connect() {
        // Each try needs a new context, as one that has failed or been disconnected cannot be
        // connected again.
        context = pa_context_new(api, "tambro test monitors");
        pa_context_set_state_callback(context, &State::on_context_state, this);
        // Never a server of its own: a test that stopped the server means it.
        // A failure told at once has been handled by the state callback.
        pa_context *trying = context;
        // lose_context() sets `context` to null, so equality means that it has not run yet.
        // Running it twice would release a null context and set a second timer.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context == trying)
            lose_context();
    }

    // Streams go first, while their context still exists, so that sources which were ready are
    // told as lost. The sources' own timers go too, because the next ready context opens all of
    // them again.
    void lose_context() {
        for (Source &source : sources) end_stream(source);
        for (Source &source : sources)
            if (source.retry != nullptr) {
                api->time_free(source.retry);
                source.retry = nullptr;
            }
        // Disconnecting changes the state to terminated, which would call back into this function
        // if the callback were still set.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        reconnect = after(retry_usec, &State::on_reconnect, this);
    }

    static void on_reconnect(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *userdata) {
        auto *state = static_cast<State *>(userdata);
        api->time_free(event);
        state->reconnect = nullptr;
        state->connect();
    }

    static void on_context_state(pa_context *context, void *userdata) {
        auto *state = static_cast<State *>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            // Runs after the first connection and after each reconnection alike.
            for (Source &source : state->sources) state->open(source);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            state->lose_context();
            break;
        default:
            break;
        }
    }

    // --- one stream a source ------------------------------------------------

    // A stream is asked for only once its source is there: one that waits
    // for a source to appear can hold up a PipeWire server's other clients.
    void open(Source &source) {
        // Cleared for each lookup, so that on_source() does not act on the answer to an earlier
        // one.
        source.found = false;
        pa_operation *op = pa_context_get_source_info_by_name(context, source.name.c_str(), &State::on_source, &source);
        if (op == nullptr) {
            retry(source);
            return;
        }
        // This gives up only the reference; the lookup goes on and its callback still comes.
        pa_operation_unref(op);
    }

    // A lookup that succeeds calls this first with the source's info and then with null and a
    // positive `eol`. One that fails, such as for an unknown name, calls it with a negative `eol`,
    // and the source is tried again later.
    static void on_source(pa_context *, const pa_source_info *info, int eol, void *userdata) {
        auto &source = *static_cast<Source *>(userdata);
        if (info != nullptr) {
            source.found = true;
            return;
        }
        if (source.found && eol > 0)
            source.state->connect_stream(source);
        else
            source.state->retry(source);
    }

    void connect_stream(Source &source) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, static_cast<std::uint8_t>(channels)};
        source.stream = pa_stream_new(context, "tambro test monitor", &spec, nullptr);
        if (source.stream == nullptr) {
            retry(source);
            return;
        }
        pa_stream_set_state_callback(source.stream, &State::on_stream_state, &source);
        pa_stream_set_read_callback(source.stream, &State::on_read, &source);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);  // playback only
        attr.fragsize = fragment_bytes;
        // DONT_MOVE ties the stream to the named source: it must not go on recording from another
        // one when that disappears. ADJUST_LATENCY has the server fit the source's latency to the
        // fragment size.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
        // Both calls below do nothing when their work is already done, so it does not matter
        // whether the state callback was there first.
        if (pa_stream_connect_record(source.stream, source.name.c_str(), &attr, flags) < 0) {
            end_stream(source);
            retry(source);
        }
    }

    // The callbacks are cleared first, so that disconnecting does not come back here. `lost` is
    // told only for a source that was told as ready, which keeps the two events in pairs.
    void end_stream(Source &source) {
        if (source.stream == nullptr) return;
        pa_stream_set_state_callback(source.stream, nullptr, nullptr);
        pa_stream_set_read_callback(source.stream, nullptr, nullptr);
        if (pa_stream_get_state(source.stream) == PA_STREAM_READY) pa_stream_disconnect(source.stream);
        pa_stream_unref(source.stream);
        source.stream = nullptr;
        if (source.ready) tell(Event::lost, source);
        source.ready = false;
    }

    // Keeps at most one timer for each source, however many failures ask for one.
    void retry(Source &source) {
        if (source.retry == nullptr) source.retry = after(retry_usec, &State::on_retry, &source);
    }

    static void on_retry(pa_mainloop_api *api, pa_time_event *event, const timeval *, void *userdata) {
        auto &source = *static_cast<Source *>(userdata);
        api->time_free(event);
        source.retry = nullptr;
        State &state = *source.state;
        // Without a ready context nothing is lost by giving up here: on_context_state() opens each
        // source once there is one.
        if (state.context != nullptr && pa_context_get_state(state.context) == PA_CONTEXT_READY) state.open(source);
    }

    static void on_stream_state(pa_stream *stream, void *userdata) {
        auto &source = *static_cast<Source *>(userdata);
        State &state = *source.state;
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            source.ready = true;
            state.tell(Event::ready, source);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            state.end_stream(source);
            // A context that went away brings its own reconnection.
            if (pa_context_get_state(state.context) == PA_CONTEXT_READY) state.retry(source);
            break;
        default:
            break;
        }
    }

    // Takes all that is readable. The data belongs to the stream and is valid only until the drop,
    // so the sink has to use or copy it during the call.
    static void on_read(pa_stream *stream, std::size_t, void *userdata) {
        auto &source = *static_cast<Source *>(userdata);
        const void *data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            // Zero bytes means an empty buffer, for which a drop must not be called.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (data null) is a stretch the server has nothing for.
            if (data != nullptr)
                source.state->tell(Event::data, source, static_cast<const std::int16_t *>(data), bytes / frame_bytes);
            pa_stream_drop(stream);
        }
    }

    // Input on the descriptor is the signal itself; nothing is read from it.
    static void on_stop(pa_mainloop_api *api, pa_io_event *, int, pa_io_event_flags_t, void *) { api->quit(api, 0); }
};

Monitors::Monitors(std::vector<std::string> sources, Sink sink, int stop_fd)
    : state_(std::make_unique<State>(std::move(sources), std::move(sink), stop_fd)) {}

// Sources that are still ready are told as lost from here, so the sink must still be usable.
// Streams and context are released before the loop they run on.
Monitors::~Monitors() {
    State &s = *state_;
    if (s.loop == nullptr) return;
    if (s.context != nullptr) {
        for (State::Source &source : s.sources) s.end_stream(source);
        pa_context_set_state_callback(s.context, nullptr, nullptr);
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
    }
    // Freeing the loop frees its timers and the stop watch.
    pa_mainloop_free(s.loop);
}

// Blocks until on_stop() quits the loop. A missing server is no error here, as connecting is
// simply tried again.
void Monitors::run() {
    State &s = *state_;
    s.loop = pa_mainloop_new();
    if (s.loop == nullptr) throw std::runtime_error("cannot make a main loop");
    s.api = pa_mainloop_get_api(s.loop);
    // Set before connecting, so that a stop also works while no server answers.
    s.stop_watch = s.api->io_new(s.api, s.stop_fd, PA_IO_EVENT_INPUT, &State::on_stop, nullptr);
    s.connect();
    int result = 0;
    pa_mainloop_run(s.loop, &result);
}

}  // namespace tambro::test
