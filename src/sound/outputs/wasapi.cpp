// The output on Windows: WASAPI in shared mode, event-driven. The engine
// signals an event each time it has taken a period from the buffer, and
// only then is the Source asked for exactly as many frames as there is room
// for, straight into the engine's buffer: the thread waits on the event and
// never spins.
//
// Every COM call happens on the output's own thread, which enters the
// multithreaded apartment for itself: the COM state of the program's
// threads is never touched. play() and stop() hand a command to that
// thread and wait until it has been taken, which is when the old source
// stops being called.
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "outputs/backends.h"
#include "thread.h"

namespace tambro {
namespace {

// How long Init waits for the default endpoint to answer.
constexpr std::chrono::milliseconds open_wait{500};

// The engine's buffer, in 100 ns units. The engine runs in 10 ms periods;
// ten of them ride out a wake-up made late by a busy machine, and neither a
// start nor a stop waits for them: the first fill starts at once, and Stop
// and Reset drop what is queued.
constexpr REFERENCE_TIME buffer_duration = 100 * 10'000;

// Holds one reference to a COM object.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;

    T *operator->() const { return object_; }
    T *get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void **out() {
        reset();
        return reinterpret_cast<void **>(&object_);
    }
    void reset() {
        if (object_ != nullptr) object_->Release();
        object_ = nullptr;
    }

private:
    T *object_ = nullptr;
};

// What the program's threads and the output's thread share. Kept alive by
// both, so that an open that answers too late finds it still there.
struct Shared {
    std::mutex lock;
    std::condition_variable changed;

    enum class Opened { waiting, yes, no } opened = Opened::waiting;

    // The last command: play `source` in `format`, or stop when it is null.
    Source *source = nullptr;
    PcmFormat format;
    std::uint64_t wanted = 0;  // counts commands given
    std::uint64_t taken = 0;   // and taken by the thread
    bool quit = false;

    HANDLE wake = nullptr;  // auto-reset: a command is waiting
    ~Shared() {
        if (wake != nullptr) CloseHandle(wake);
    }
};

// The device and the stream; lives on the output's thread alone.
class Engine {
public:
    Engine() : audio_event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Engine() {
        close_stream();
        if (audio_event_ != nullptr) CloseHandle(audio_event_);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    HANDLE audio_event() const { return audio_event_; }
    bool streaming() const { return static_cast<bool>(client_); }

    // The default render endpoint, checked by asking it for its mix
    // format; false when there is none, or it does not answer.
    bool open_device() {
        if (audio_event_ == nullptr) return false;
        if (!enumerator_ && FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                                    __uuidof(IMMDeviceEnumerator), enumerator_.out()))) {
            return false;
        }
        if (FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole,
                                                        reinterpret_cast<IMMDevice **>(device_.out())))) {
            return false;
        }
        Com<IAudioClient> probe;
        if (FAILED(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, probe.out()))) return false;
        WAVEFORMATEX *mix = nullptr;
        if (FAILED(probe->GetMixFormat(&mix))) return false;
        CoTaskMemFree(mix);
        return true;
    }

    // A started-or-ready stream for `format`; one with that format already
    // is kept, so that one sound follows another without a gap.
    bool open_stream(PcmFormat format) {
        if (client_ && format_ == format) return true;
        close_stream();
        if (try_stream(format)) return true;
        // The endpoint may have gone (unplugged, the default changed): once
        // more with the default of now.
        close_stream();
        return open_device() && try_stream(format);
    }

    // Silence at once: the engine's buffer is dropped, not played out.
    void halt() {
        if (!client_) return;
        client_->Stop();
        client_->Reset();
        running_ = false;
    }

    void close_stream() {
        halt();
        render_.reset();
        client_.reset();
        format_ = PcmFormat{};
    }

    enum class Fill { more, over, lost };

    // Fills what room the buffer has from `source`. `over` once the source
    // gave fewer frames than asked: the tail plays out, the source is not
    // asked again.
    Fill fill(Source &source) {
        UINT32 padding = 0;
        if (FAILED(client_->GetCurrentPadding(&padding))) return Fill::lost;
        const UINT32 room = buffer_frames_ - padding;
        if (room == 0) return Fill::more;
        BYTE *data = nullptr;
        if (FAILED(render_->GetBuffer(room, &data))) return Fill::lost;
        const std::size_t got = source.render(reinterpret_cast<std::int16_t *>(data), room);
        if (FAILED(render_->ReleaseBuffer(static_cast<UINT32>(got), 0))) return Fill::lost;
        if (!running_) {
            if (FAILED(client_->Start())) return Fill::lost;
            running_ = true;
        }
        return got < room ? Fill::over : Fill::more;
    }

    // After the source's end: true once the engine has played everything,
    // and the stream is stopped then.
    bool drained(bool &lost) {
        UINT32 padding = 0;
        if (FAILED(client_->GetCurrentPadding(&padding))) {
            lost = true;
            return true;
        }
        if (padding != 0) return false;
        halt();
        return true;
    }

private:
    bool try_stream(PcmFormat format) {
        if (!device_) return false;
        if (FAILED(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.out()))) return false;
        WAVEFORMATEX wave{};
        wave.wFormatTag = WAVE_FORMAT_PCM;
        wave.nChannels = static_cast<WORD>(format.channels);
        wave.nSamplesPerSec = static_cast<DWORD>(format.rate);
        wave.wBitsPerSample = 16;
        wave.nBlockAlign = static_cast<WORD>(wave.nChannels * sizeof(std::int16_t));
        wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
        // The engine converts the file's rate and channels to its own mix.
        constexpr DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
        if (FAILED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0, &wave, nullptr)) ||
            FAILED(client_->SetEventHandle(audio_event_)) || FAILED(client_->GetBufferSize(&buffer_frames_)) ||
            FAILED(client_->GetService(__uuidof(IAudioRenderClient), render_.out()))) {
            return false;
        }
        format_ = format;
        return true;
    }

    HANDLE audio_event_;
    Com<IMMDeviceEnumerator> enumerator_;
    Com<IMMDevice> device_;
    Com<IAudioClient> client_;
    Com<IAudioRenderClient> render_;
    PcmFormat format_;
    UINT32 buffer_frames_ = 0;
    bool running_ = false;
};

void serve(Shared &shared) {
    Engine engine;
    const bool opened = engine.open_device();
    {
        const std::lock_guard guard(shared.lock);
        shared.opened = opened ? Shared::Opened::yes : Shared::Opened::no;
    }
    shared.changed.notify_all();
    if (!opened) return;

    // The engine's own thread class: scheduled ahead of ordinary work.
    DWORD task_index = 0;
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);

    Source *playing = nullptr;
    bool draining = false;
    for (;;) {
        const HANDLE events[2] = {shared.wake, engine.audio_event()};
        const DWORD count = engine.streaming() ? 2 : 1;
        const DWORD woke = WaitForMultipleObjects(count, events, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
            std::unique_lock guard(shared.lock);
            if (shared.quit) break;
            if (shared.taken == shared.wanted) continue;
            shared.taken = shared.wanted;
            // From here on the old source is not called again.
            engine.halt();
            playing = nullptr;
            draining = false;
            Source *const next = shared.source;
            const PcmFormat format = shared.format;
            guard.unlock();
            shared.changed.notify_all();
            if (next != nullptr && engine.open_stream(format)) {
                playing = next;
            } else if (next != nullptr) {
                engine.close_stream();  // no stream: the sound ends quietly
            }
        } else if (woke != WAIT_OBJECT_0 + 1) {
            break;  // the wait itself failed: nothing more can be done
        }

        // An engine period has passed, or a new sound waits for its first fill.
        if (!engine.streaming()) continue;
        if (playing != nullptr) {
            switch (engine.fill(*playing)) {
            case Engine::Fill::more:
                break;
            case Engine::Fill::over:
                playing = nullptr;
                draining = true;
                break;
            case Engine::Fill::lost:
                playing = nullptr;
                engine.close_stream();
                break;
            }
        } else if (draining) {
            bool lost = false;
            if (engine.drained(lost)) draining = false;
            if (lost) engine.close_stream();
        }
    }
    engine.close_stream();
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
    // Nothing will take a command any more: none may wait for it.
    {
        const std::lock_guard guard(shared.lock);
        shared.taken = UINT64_MAX;
    }
    shared.changed.notify_all();
}

class WasapiOutput final : public Output {
public:
    WasapiOutput(std::shared_ptr<Shared> shared, std::thread thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}

    ~WasapiOutput() override {
        {
            const std::lock_guard guard(shared_->lock);
            shared_->quit = true;
        }
        SetEvent(shared_->wake);
        thread_.join();
    }

    void play(PcmFormat format, Source &source) override { command(&source, format); }

    void stop() noexcept override { command(nullptr, PcmFormat{}); }

private:
    // Hands the command over and waits until the thread has taken it.
    void command(Source *source, PcmFormat format) noexcept {
        std::unique_lock guard(shared_->lock);
        shared_->source = source;
        shared_->format = format;
        const std::uint64_t mine = ++shared_->wanted;
        SetEvent(shared_->wake);
        shared_->changed.wait(guard, [&] { return shared_->taken >= mine; });
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> open_wasapi() {
    auto shared = std::make_shared<Shared>();
    shared->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (shared->wake == nullptr) return nullptr;
    std::thread thread;
    try {
        thread = start_thread([shared] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
                {
                    const std::lock_guard guard(shared->lock);
                    shared->opened = Shared::Opened::no;
                }
                shared->changed.notify_all();
                return;
            }
            serve(*shared);
            CoUninitialize();
        });
    } catch (const std::system_error &) {
        return nullptr;
    }

    std::unique_lock guard(shared->lock);
    const bool answered = shared->changed.wait_for(guard, open_wait,
                                                   [&] { return shared->opened != Shared::Opened::waiting; });
    if (answered && shared->opened == Shared::Opened::yes) {
        guard.unlock();
        try {
            return std::make_unique<WasapiOutput>(shared, std::move(thread));
        } catch (...) {
            guard.lock();
            shared->quit = true;
            guard.unlock();
            SetEvent(shared->wake);
            if (thread.joinable()) thread.join();
            throw;
        }
    }
    // No endpoint, or none in time: the thread ends by itself, on the state
    // it shares, once (if ever) the device answers.
    shared->quit = true;
    guard.unlock();
    SetEvent(shared->wake);
    if (answered) {
        thread.join();
    } else {
        thread.detach();
    }
    return nullptr;
}

}  // namespace tambro
