// Endpoint: the default render endpoint and one shared-mode, event-driven
// stream on it. Lives on the output's thread alone, which has entered the
// multithreaded apartment. The endpoint is looked up again each time a
// stream is opened after a loss or a change of default: a cached device may
// be one that has gone.
#ifndef TAMBRO_SOUND_OUTPUTS_WINDOWS_ENDPOINT_H
#define TAMBRO_SOUND_OUTPUTS_WINDOWS_ENDPOINT_H

#include <audioclient.h>
#include <mmdeviceapi.h>

#include "outputs/windows/com.h"
#include "outputs/windows/default_watch.h"
#include "pcm_format.h"
#include "source.h"

namespace tambro {

class Endpoint {
public:
    Endpoint();
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Signalled each time the engine has taken a period from the stream.
    HANDLE period() const { return period_; }
    // Signalled when the system's default output has changed; nullptr when
    // the system cannot tell.
    HANDLE default_changed() const { return watch_ ? watch_->changed() : nullptr; }

    // The enumerator, the watch on the default and the default endpoint of
    // now, checked by asking it for its mix format; false when there is
    // none or it does not answer.
    bool open();

    // A started-or-ready stream for `format`. One with that format already
    // is kept, so that one sound follows another without a gap; otherwise
    // the default endpoint of now is looked up. False when none opens.
    bool open_stream(PcmFormat format);

    bool streaming() const { return static_cast<bool>(client_); }

    // Silence at once: the engine's buffer is dropped, not played out.
    void halt();

    // The stream and the device let go, so that the next open_stream finds
    // the default anew.
    void close();

    enum class Fill { more, over, lost };

    // Fills what room the buffer has from `source`, and starts the stream
    // the first time. `over` once the source gave fewer frames than asked:
    // the tail plays out, the source is not asked again. `lost` when the
    // engine refused (the device invalidated, the stream gone).
    Fill fill(Source &source);

    enum class Drain { playing, done, lost };

    // After the source's end: `done` once the engine has played everything,
    // and the stream is stopped then.
    Drain drain();

private:
    bool find_default();
    bool try_stream(PcmFormat format);
    void close_stream();

    HANDLE period_;
    Com<IMMDeviceEnumerator> enumerator_;
    Com<DefaultWatch> watch_;
    bool watching_ = false;
    Com<IMMDevice> device_;
    Com<IAudioClient> client_;
    Com<IAudioRenderClient> render_;
    PcmFormat format_;
    UINT32 buffer_frames_ = 0;
    bool running_ = false;
};

}  // namespace tambro

#endif
