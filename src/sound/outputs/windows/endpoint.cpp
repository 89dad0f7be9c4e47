#include "outputs/windows/endpoint.h"

#include <cstdint>

#include "outputs/windows/enumerator.h"

namespace tambro {
namespace {

// The engine's buffer, in 100 ns units. The engine runs in 10 ms periods;
// ten of them ride out a wake-up made late by a busy machine, and neither a
// start nor a stop waits for them: the first fill starts at once, and Stop
// and Reset drop what is queued. A lost stream's unheard part is played
// again from the sound's place, so its length costs nothing there.
constexpr REFERENCE_TIME buffer_duration = 100 * 10'000;

}  // namespace

Endpoint::Endpoint() : period_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

Endpoint::~Endpoint() {
    close();
    // The watch goes before the enumerator it is registered with.
    if (watching_) enumerator_->UnregisterEndpointNotificationCallback(watch_.get());
    watch_.reset();
    enumerator_.reset();
    if (period_ != nullptr) CloseHandle(period_);
}

bool Endpoint::probe() {
    if (!enumerate() || FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device_.typed_out()))) {
        return false;
    }
    Com<IAudioClient> probe;
    if (FAILED(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, probe.out()))) return false;
    WAVEFORMATEX *mix = nullptr;
    if (FAILED(probe->GetMixFormat(&mix))) return false;
    CoTaskMemFree(mix);
    return true;
}

bool Endpoint::open(PcmFormat format) {
    if (client_ && format_ == format) return true;
    close_stream();
    if (!enumerate()) return false;
    if (!device_ && FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device_.typed_out()))) {
        device_.reset();
        return false;
    }
    if (try_stream(format)) return true;
    // The endpoint may have gone, or another be the default now: the next
    // try looks for the default of then.
    device_.reset();
    return false;
}

Fill Endpoint::fill(Feed &feed) {
    UINT32 padding = 0;
    if (FAILED(client_->GetCurrentPadding(&padding))) return Fill::lost;
    bool ended = false;
    if (const UINT32 room = buffer_frames_ - padding; room > 0) {
        BYTE *data = nullptr;
        if (FAILED(render_->GetBuffer(room, &data))) return Fill::lost;
        const std::size_t got = feed.render(reinterpret_cast<std::int16_t *>(data), room);
        if (FAILED(render_->ReleaseBuffer(static_cast<UINT32>(got), 0))) return Fill::lost;
        if (feed.held()) return Fill::more;  // the command that waits drops the stream's sound
        ended = feed.ended();
    }
    if (!running_) {
        if (FAILED(client_->Start())) return Fill::lost;
        running_ = true;
    }
    // What the engine holds and has not played: a stream lost from here on
    // is played again from there.
    if (FAILED(client_->GetCurrentPadding(&padding))) return Fill::lost;
    feed.queued(padding, true);
    return ended ? Fill::over : Fill::more;
}

Drain Endpoint::drain(PlayerClock::duration &left) {
    UINT32 padding = 0;
    if (FAILED(client_->GetCurrentPadding(&padding))) return Drain::lost;
    if (padding == 0) return Drain::done;
    left = std::chrono::microseconds(std::uint64_t{padding} * 1'000'000 / static_cast<std::uint64_t>(format_.rate));
    return Drain::playing;
}

void Endpoint::drop() {
    if (!client_) return;
    running_ = false;
    // A stream that cannot be stopped and emptied is let go: the next sound
    // opens another.
    if (FAILED(client_->Stop()) || FAILED(client_->Reset())) close_stream();
}

void Endpoint::close() {
    close_stream();
    device_.reset();
}

// The enumerator and the watch on the default, once. Without the watch the
// sound still plays; it just stays where it is when the default changes.
bool Endpoint::enumerate() {
    if (enumerator_) return true;
    if (period_ == nullptr || FAILED(create_enumerator(enumerator_.typed_out()))) {
        enumerator_.reset();
        return false;
    }
    if (DefaultWatch *const watch = DefaultWatch::create()) {
        *watch_.typed_out() = watch;
        watching_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(watch));
        if (!watching_) watch_.reset();
    }
    return true;
}

bool Endpoint::try_stream(PcmFormat format) {
    if (FAILED(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.out()))) {
        client_.reset();
        return false;
    }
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
        FAILED(client_->SetEventHandle(period_)) || FAILED(client_->GetBufferSize(&buffer_frames_)) ||
        FAILED(client_->GetService(__uuidof(IAudioRenderClient), render_.out()))) {
        close_stream();
        return false;
    }
    format_ = format;
    running_ = false;
    return true;
}

// Released unstopped: the engine ends a stream whose last reference goes.
void Endpoint::close_stream() {
    render_.reset();
    client_.reset();
    format_ = PcmFormat{};
    running_ = false;
}

}  // namespace tambro
