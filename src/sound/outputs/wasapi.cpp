// The output on Windows: WASAPI in shared mode, event-driven. The engine
// signals an event each time it has taken a period from the buffer, and
// only then is the Source asked for exactly as many frames as there is room
// for, straight into the engine's buffer: the thread waits on the event and
// never spins.
//
// A sound that plays keeps playing whatever the system does under it. When
// the stream fails (the device invalidated or unplugged, the engine gone
// quiet) the source is kept where it had got to, and the stream is opened
// again on the default endpoint of then, on a timer until one answers; when
// the user picks another default output the sound moves there.
//
// Every COM call happens on the output's own thread, which enters the
// multithreaded apartment for itself: the COM state of the program's
// threads is never touched. play() and stop() hand a command to that
// thread (HandOff) and wait until it has been taken, which is when the old
// source stops being called.
#include <windows.h>

#include <avrt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "outputs/backends.h"
#include "outputs/hand_off.h"
#include "outputs/windows/endpoint.h"
#include "thread.h"

namespace tambro {
namespace {

// How long Init waits for the default endpoint to answer.
constexpr std::chrono::milliseconds open_wait{500};

// While no stream opens, the next try comes after the first delay, each
// one longer, up to the last: an endpoint that answers again is heard
// within a quarter of a second, and a machine with none is barely woken.
constexpr DWORD first_retry_ms = 100;
constexpr DWORD retry_step_ms = 50;
constexpr DWORD last_retry_ms = 250;

// A started stream is signalled every period (10 ms); this long without a
// signal, the engine has stopped and the stream is opened again.
constexpr DWORD silent_engine_ms = 500;

using Command = OutputCommand;

// What the program's threads and the output's thread share. Kept alive by
// both, so that an open that answers too late finds it still there.
struct Shared {
    HandOff<Command> commands;
    HANDLE wake = nullptr;  // auto-reset: a command is waiting
    std::promise<bool> opened;
    std::atomic<bool> abandoned{false};  // Init stopped waiting for the open

    ~Shared() {
        if (wake != nullptr) CloseHandle(wake);
    }

    void send(const Command &command) noexcept {
        commands.send(command, [this] { SetEvent(wake); });
    }
};

// The output's thread: the sound that plays, and the endpoint it plays on.
class Player {
public:
    explicit Player(Shared &shared) : shared_(shared) {}

    bool open() { return endpoint_.open(); }

    // Until the quit command.
    void run() {
        while (!quitting_) {
            HANDLE events[3];
            DWORD count = 0;
            events[count++] = shared_.wake;
            if (endpoint_.default_changed() != nullptr) events[count++] = endpoint_.default_changed();
            const bool engine_runs = state_ == State::playing || state_ == State::draining;
            if (engine_runs) events[count++] = endpoint_.period();
            const DWORD woke = WaitForMultipleObjects(count, events, FALSE, timeout());
            if (woke == WAIT_TIMEOUT) {
                on_timeout();
            } else if (woke >= WAIT_OBJECT_0 + count) {
                broken();  // the wait itself failed
            } else if (events[woke - WAIT_OBJECT_0] == shared_.wake) {
                take_command();
            } else if (events[woke - WAIT_OBJECT_0] == endpoint_.period()) {
                on_period();
            } else {
                on_default_changed();
            }
        }
        endpoint_.close();
    }

private:
    // No sound; a sound the engine plays; its tail playing out; a sound
    // waiting for an endpoint to answer.
    enum class State { idle, playing, draining, waiting };

    DWORD timeout() const {
        switch (state_) {
        case State::playing:
        case State::draining:
            return silent_engine_ms;
        case State::waiting:
            return retry_ms_;
        case State::idle:
            break;
        }
        return INFINITE;
    }

    void take_command() {
        if (shared_.abandoned.load()) quitting_ = true;
        if (const std::optional<Command> command = shared_.commands.take()) handle(*command);
        // Outside the hand-off's lock: the caller already goes on.
        if (state_ == State::waiting) reopen();
    }

    // Runs with the hand-off's lock held: quick, no COM call that may wait
    // on the engine but Stop and Reset.
    void handle(const Command &command) {
        // From here on the old source is not called again.
        endpoint_.halt();
        source_ = nullptr;
        state_ = State::idle;
        switch (command.kind) {
        case Command::Kind::play:
            source_ = command.source;
            format_ = command.format;
            state_ = State::waiting;
            retry_ms_ = 0;
            break;
        case Command::Kind::stop:
            break;
        case Command::Kind::quit:
            quitting_ = true;
            break;
        }
    }

    // An engine period has passed: fill the room it left.
    void on_period() {
        if (state_ == State::draining) {
            const Endpoint::Drain drained = endpoint_.drain();
            if (drained == Endpoint::Drain::lost) endpoint_.close();
            if (drained != Endpoint::Drain::playing) state_ = State::idle;
            return;
        }
        if (state_ == State::playing && fill()) heard_ = true;
    }

    // True while the stream takes what it is given.
    bool fill() {
        Endpoint::Fill filled = Endpoint::Fill::more;
        if (!shared_.commands.reading([&] { filled = endpoint_.fill(*source_); })) return true;
        switch (filled) {
        case Endpoint::Fill::more:
            return true;
        case Endpoint::Fill::over:
            source_ = nullptr;
            state_ = State::draining;
            return true;
        case Endpoint::Fill::lost:
            break;
        }
        lost();
        return false;
    }

    // The user or the system chose another default output: the sound moves
    // there; with none playing, the next one opens there.
    void on_default_changed() {
        endpoint_.close();
        if (state_ == State::draining) state_ = State::idle;
        if (state_ == State::idle) return;
        state_ = State::waiting;
        retry_ms_ = 0;
        reopen();
    }

    void on_timeout() {
        switch (state_) {
        case State::playing:
            lost();  // the engine went quiet
            break;
        case State::draining:
            endpoint_.close();
            state_ = State::idle;
            break;
        case State::waiting:
            reopen();
            break;
        case State::idle:
            break;
        }
    }

    // The stream failed under a sound that plays: the source is kept where
    // it had got to (what the engine held unheard is not played again), and
    // the stream is opened anew on the default of then: at once after a
    // stream that had played, later and later after one that failed as it
    // opened, so that an endpoint that opens but cannot play is not spun on.
    void lost() {
        endpoint_.close();
        state_ = State::waiting;
        retry_ms_ = heard_ ? 0 : next_retry();
    }

    void reopen() {
        if (!endpoint_.open_stream(format_)) {
            endpoint_.close();
            retry_ms_ = next_retry();
            return;
        }
        state_ = State::playing;
        heard_ = false;
        fill();  // the first fill starts the stream
    }

    DWORD next_retry() const { return std::clamp(retry_ms_ + retry_step_ms, first_retry_ms, last_retry_ms); }

    // Nothing can be waited on any more: silence, and commands answered
    // until the quit.
    void broken() {
        endpoint_.close();
        source_ = nullptr;
        state_ = State::idle;
        while (!quitting_) {
            shared_.commands.wait();
            source_ = nullptr;
            if (const std::optional<Command> command = shared_.commands.take()) {
                quitting_ = command->kind == Command::Kind::quit;
            }
        }
    }

    Shared &shared_;
    Endpoint endpoint_;
    State state_ = State::idle;
    Source *source_ = nullptr;
    PcmFormat format_;
    DWORD retry_ms_ = 0;  // how long the next wait for an endpoint is
    bool heard_ = false;  // the stream has taken a fill after its first
    bool quitting_ = false;
};

// The output's thread, from the open that Init waits for to the quit.
void serve(Shared &shared) {
    Player player(shared);
    const bool opened = player.open();
    shared.opened.set_value(opened);
    if (!opened || shared.abandoned.load()) return;

    // The engine's own thread class: scheduled ahead of ordinary work.
    DWORD task_index = 0;
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    player.run();
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
}

class WasapiOutput final : public Output {
public:
    WasapiOutput(std::shared_ptr<Shared> shared, std::thread thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}

    ~WasapiOutput() override {
        shared_->send({Command::Kind::quit, {}, nullptr});
        thread_.join();
    }

    void play(PcmFormat format, Source &source) override { shared_->send({Command::Kind::play, format, &source}); }

    void stop() noexcept override { shared_->send({Command::Kind::stop, {}, nullptr}); }

private:
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> open_wasapi() {
    auto shared = std::make_shared<Shared>();
    shared->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (shared->wake == nullptr) return nullptr;
    std::future<bool> opened = shared->opened.get_future();
    // Throws std::system_error when no thread can be started: Init's
    // TAMBRO_ERR_THREAD.
    std::thread thread = start_thread([shared] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
            shared->opened.set_value(false);
            return;
        }
        serve(*shared);
        CoUninitialize();
    });

    const bool answered = opened.wait_for(open_wait) == std::future_status::ready;
    if (answered && opened.get()) {
        try {
            return std::make_unique<WasapiOutput>(shared, std::move(thread));
        } catch (...) {
            shared->send({Command::Kind::quit, {}, nullptr});
            thread.join();
            throw;
        }
    }
    if (answered) {
        thread.join();  // it has ended, or is ending, by itself
    } else {
        // No endpoint in time: the thread ends by itself, on the state it
        // shares, once (if ever) the endpoint answers.
        shared->abandoned.store(true);
        SetEvent(shared->wake);
        thread.detach();
    }
    return nullptr;
}

}  // namespace tambro
