// The sound server's output, on the asynchronous client API: a pa_mainloop
// of our own, run by one thread for the Output's life. The server holds
// seconds of sound and asks for more about once a second; the source
// decodes straight into the memory that pa_stream_begin_write hands out.
// A play or stop is a command the caller hands to that thread through an
// eventfd the loop watches (pa_mainloop_wakeup alone can be lost when it
// comes while the loop is between polls); the thread takes it between two
// blocks of decoding, so neither waits for a write.
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <thread>

#include "outputs/backends.h"
#include "outputs/hand_off.h"
#include "thread.h"

namespace tambro {
namespace {

// What the server holds for us, and how much it asks for at once: with
// these the thread wakes about twice a second, and a stall of the whole
// process shorter than about 1.5 s is not heard. Measured beside 4 s and
// 1 s: the same CPU, and 0.3 to 0.6 MiB less of the server's shared memory
// mapped in, which keeps the peak at mpg123's; the server's default small
// request cost several times the CPU. 2 s of 48 kHz stereo is 375 KiB.
constexpr long target_ms = 2000;
constexpr long request_ms = 500;
// The start: this much goes to the server at once, and playback starts as
// soon as it is there; the rest of the first request follows a loop turn
// later, after it has been sent.
constexpr long first_ms = 100;
// A server that takes a connection but does not answer counts as none.
constexpr auto connect_timeout = std::chrono::milliseconds(500);

std::uint32_t bytes_for(long ms, PcmFormat format) {
    return static_cast<std::uint32_t>(format.rate * ms / 1000) * static_cast<std::uint32_t>(format.channels) *
           sizeof(std::int16_t);
}

bool is_over(pa_context_state_t state) { return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED; }
bool is_over(pa_stream_state_t state) { return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED; }

void forget(pa_operation *operation) {
    if (operation != nullptr) pa_operation_unref(operation);
}

class PulseOutput final : public Output {
public:
    // Takes over `loop`, `context` and `bell`, an eventfd.
    PulseOutput(pa_mainloop *loop, pa_context *context, int bell) : loop_(loop), context_(context), bell_(bell) {
        pa_mainloop_api *api = pa_mainloop_get_api(loop_);
        bell_event_ = api->io_new(api, bell_, PA_IO_EVENT_INPUT, on_bell, this);
        if (bell_event_ == nullptr) throw std::bad_alloc();
        pa_context_set_state_callback(context_, on_context_state, this);
        try {
            thread_ = start_thread([this] { run(); });
        } catch (...) {
            api->io_free(bell_event_);
            throw;
        }
    }

    ~PulseOutput() override {
        send({Command::Kind::quit, {}, nullptr});
        thread_.join();
        pa_mainloop_get_api(loop_)->io_free(bell_event_);
        pa_mainloop_free(loop_);
        ::close(bell_);
    }

    void play(PcmFormat format, Source &source) override { send({Command::Kind::play, format, &source}); }
    void stop() noexcept override { send({Command::Kind::stop, {}, nullptr}); }

private:
    struct Command {
        enum class Kind { play, stop, quit } kind;
        PcmFormat format;
        Source *source;
    };

    // The caller's side: hands `command` to the loop's thread and waits
    // until it is taken, which is within one block of decoding.
    void send(Command command) noexcept {
        commands_.send(command, [this] {
            const std::uint64_t one = 1;
            // Cannot fail: the counter is read at every turn, far from its limit.
            [[maybe_unused]] const ssize_t written = ::write(bell_, &one, sizeof one);
        });
    }

    // Everything below runs on the loop's thread alone.

    void run() {
        while (!quitting_) {
            if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
                // A broken loop: nothing plays any more, and the thread
                // waits for commands instead of spinning.
                detach();
                close();
                commands_.wait();
                take_command();
            }
            tidy();
        }
    }

    static void on_bell(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t, void *self) {
        std::uint64_t rung = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd, &rung, sizeof rung);
        static_cast<PulseOutput *>(self)->take_command();
    }

    void take_command() {
        commands_.take([this](const Command &command) { handle(command); });
    }

    void handle(const Command &command) {
        switch (command.kind) {
        case Command::Kind::play:
            begin(command.format, *command.source);
            break;
        case Command::Kind::stop:
            detach();
            break;
        case Command::Kind::quit:
            detach();
            close();
            quitting_ = true;
            break;
        }
    }

    void begin(PcmFormat format, Source &source) {
        detach();
        tidy();  // a connection that failed since the last turn counts as gone
        source_ = &source;
        format_ = format;
        waiting_ = true;
        if (context_ == nullptr) {
            connect();  // the server went away once; the sound starts when a new one answers
            return;
        }
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) return;
        if (stream_ != nullptr && stream_format_ != format) drop_stream();
        if (stream_ == nullptr) {
            open_stream();
            return;
        }
        if (pa_stream_get_state(stream_) == PA_STREAM_READY) start();
    }

    // The playing sound, if any, stops at once: its source is let go and
    // what the server holds is dropped.
    void detach() {
        source_ = nullptr;
        waiting_ = false;
        cancel_rest();
        if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
            forget(pa_stream_flush(stream_, nullptr, nullptr));
        }
    }

    void connect() {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "tambro");
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) close();
    }

    void open_stream() {
        const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(format_.rate),
                                  static_cast<std::uint8_t>(format_.channels)};
        stream_ = pa_stream_new(context_, "tambro", &spec, nullptr);
        if (stream_ == nullptr) {
            source_ = nullptr;
            return;
        }
        stream_format_ = format_;
        pa_stream_set_state_callback(stream_, on_stream_state, this);
        pa_stream_set_write_callback(stream_, on_write, this);
        const pa_buffer_attr attr{
            .maxlength = static_cast<std::uint32_t>(-1),
            .tlength = bytes_for(target_ms, format_),
            .prebuf = bytes_for(first_ms, format_),
            .minreq = bytes_for(request_ms, format_),
            .fragsize = static_cast<std::uint32_t>(-1),
        };
        if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
            drop_stream();
            source_ = nullptr;
        }
    }

    // The first piece of a sound goes at once; the rest of what the server
    // wants follows on the next turn of the loop, once the first is sent.
    void start() {
        waiting_ = false;
        if (!write_block(bytes_for(first_ms, format_)) || source_ == nullptr) return;
        static constexpr timeval now{};  // long past: due at once
        rest_ = pa_mainloop_get_api(loop_)->time_new(pa_mainloop_get_api(loop_), &now, on_rest, this);
    }

    void cancel_rest() {
        if (rest_ == nullptr) return;
        pa_mainloop_get_api(loop_)->time_free(rest_);
        rest_ = nullptr;
    }

    // Writes what the server asks for, in blocks, stopping early when a
    // command waits.
    void fill() {
        while (source_ != nullptr && rest_ == nullptr && !commands_.waiting()) {
            const std::size_t wanted = pa_stream_writable_size(stream_);
            if (wanted == static_cast<std::size_t>(-1) || !write_block(wanted)) return;
        }
    }

    // One block of at most `wanted` bytes, decoded into the server's
    // memory. False when nothing more is to be written now.
    bool write_block(std::size_t wanted) {
        const std::size_t frame_bytes = static_cast<std::size_t>(format_.channels) * sizeof(std::int16_t);
        if (wanted < frame_bytes) return false;
        void *memory = nullptr;
        std::size_t size = wanted;
        if (pa_stream_begin_write(stream_, &memory, &size) < 0 || memory == nullptr) {
            source_ = nullptr;  // the connection is going; tidy() sees to it
            return false;
        }
        const std::size_t frames = std::min(size, wanted) / frame_bytes;
        const std::size_t got = frames == 0 ? 0 : source_->render(static_cast<std::int16_t *>(memory), frames);
        if (got == 0) {
            pa_stream_cancel_write(stream_);
        } else if (pa_stream_write(stream_, memory, got * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            source_ = nullptr;
            return false;
        }
        if (got < frames) {
            // A natural end: the tail plays out.
            source_ = nullptr;
            forget(pa_stream_drain(stream_, nullptr, nullptr));
            return false;
        }
        return true;
    }

    // Lets go of a stream or connection that the server ended.
    void tidy() {
        if (stream_ != nullptr && is_over(pa_stream_get_state(stream_))) drop_stream();
        if (context_ != nullptr && is_over(pa_context_get_state(context_))) close();
    }

    void drop_stream() {
        cancel_rest();
        if (stream_ == nullptr) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    // Closing the connection is what makes the server drop our stream at
    // once, answering or not; nothing waits for it.
    void close() {
        drop_stream();
        if (context_ == nullptr) return;
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }

    static void on_context_state(pa_context *context, void *self) {
        auto &out = *static_cast<PulseOutput *>(self);
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY && out.waiting_ && out.stream_ == nullptr) out.open_stream();
        if (is_over(state)) out.source_ = nullptr;
    }

    static void on_stream_state(pa_stream *stream, void *self) {
        auto &out = *static_cast<PulseOutput *>(self);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY && out.waiting_ && out.source_ != nullptr) out.start();
        if (is_over(state)) out.source_ = nullptr;
    }

    static void on_write(pa_stream *, std::size_t, void *self) { static_cast<PulseOutput *>(self)->fill(); }

    static void on_rest(pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
        auto &out = *static_cast<PulseOutput *>(self);
        out.cancel_rest();
        out.fill();
    }

    pa_mainloop *const loop_;

    // The loop's thread alone.
    bool quitting_ = false;
    pa_context *context_;
    pa_stream *stream_ = nullptr;
    PcmFormat stream_format_;
    Source *source_ = nullptr;  // what plays; nullptr once over
    PcmFormat format_;
    bool waiting_ = false;  // source_ has not started yet: the stream is on its way
    pa_time_event *rest_ = nullptr;

    // Between the caller and the loop's thread.
    HandOff<Command> commands_{{Command::Kind::stop, {}, nullptr}};
    const int bell_;  // rung for each command
    pa_io_event *bell_event_ = nullptr;

    std::thread thread_;
};

// Connects on the caller's thread, so that a missing server is known at
// once; the loop then moves to the output's thread.
pa_context *connect_within(pa_mainloop *loop, std::chrono::steady_clock::duration timeout) {
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "tambro");
    if (context == nullptr) return nullptr;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) return context;
            if (is_over(state)) break;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
                pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
                break;
            }
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    return nullptr;
}

}  // namespace

std::unique_ptr<Output> open_pulse() {
    pa_mainloop *loop = pa_mainloop_new();
    if (loop == nullptr) return nullptr;
    pa_context *context = connect_within(loop, connect_timeout);
    const int bell = context == nullptr ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell < 0) {
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_mainloop_free(loop);
        return nullptr;
    }
    try {
        return std::make_unique<PulseOutput>(loop, context, bell);
    } catch (...) {
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_mainloop_free(loop);
        ::close(bell);
        throw;
    }
}

}  // namespace tambro
