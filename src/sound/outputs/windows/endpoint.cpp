#include "outputs/windows/endpoint.h"

#include <cstdint>

namespace tambro {
namespace {

// The engine's buffer, in 100 ns units. The engine runs in 10 ms periods;
// ten of them ride out a wake-up made late by a busy machine, and neither a
// start nor a stop waits for them: the first fill starts at once, and Stop
// and Reset drop what is queued. It is also at most what a lost stream
// takes with it unheard.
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

bool Endpoint::open() {
    if (period_ == nullptr) return false;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                enumerator_.out()))) {
        return false;
    }
    // Without the watch the sound still plays; it just stays where it is
    // when the default changes.
    if (DefaultWatch *const watch = DefaultWatch::create()) {
        *watch_.typed_out() = watch;
        watching_ = SUCCEEDED(enumerator_->RegisterEndpointNotificationCallback(watch));
        if (!watching_) watch_.reset();
    }
    if (!find_default()) return false;
    Com<IAudioClient> probe;
    if (FAILED(device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, probe.out()))) return false;
    WAVEFORMATEX *mix = nullptr;
    if (FAILED(probe->GetMixFormat(&mix))) return false;
    CoTaskMemFree(mix);
    return true;
}

bool Endpoint::open_stream(PcmFormat format) {
    if (client_ && format_ == format) return true;
    close_stream();
    if (device_ && try_stream(format)) return true;
    // The endpoint may have gone, or another be the default now: once more
    // with the default of now.
    close();
    return find_default() && try_stream(format);
}

void Endpoint::halt() {
    if (!client_) return;
    client_->Stop();
    client_->Reset();
    running_ = false;
}

void Endpoint::close() {
    close_stream();
    device_.reset();
}

Endpoint::Fill Endpoint::fill(Source &source) {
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

Endpoint::Drain Endpoint::drain() {
    UINT32 padding = 0;
    if (FAILED(client_->GetCurrentPadding(&padding))) return Drain::lost;
    if (padding != 0) return Drain::playing;
    halt();
    return Drain::done;
}

bool Endpoint::find_default() {
    return enumerator_ && SUCCEEDED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device_.typed_out()));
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
    return true;
}

void Endpoint::close_stream() {
    halt();
    render_.reset();
    client_.reset();
    format_ = PcmFormat{};
}

}  // namespace tambro
