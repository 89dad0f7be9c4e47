// Endpoint: the default render endpoint and one shared-mode, event-driven
// stream on it, the device of the output's Player (player.h). Lives on the
// output's thread alone, which has entered the multithreaded apartment:
// every COM call is made there. The endpoint is looked up again each time a
// stream is opened after a loss or a change of default: a cached device may
// be one that has gone.
#ifndef TAMBRO_SOUND_OUTPUTS_WINDOWS_ENDPOINT_H
#define TAMBRO_SOUND_OUTPUTS_WINDOWS_ENDPOINT_H

#include <audioclient.h>
#include <mmdeviceapi.h>

#include "outputs/player.h"
#include "outputs/windows/com.h"
#include "outputs/windows/default_watch.h"
#include "pcm_format.h"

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

    // The output's first answer: the enumerator, the watch on the default
    // and the default endpoint of now, asked for its mix format; false when
    // there is none or it does not answer.
    bool probe();

    // The Player's device (player.h). A stream of the format asked for is
    // kept, so that one sound follows another without a gap; otherwise the
    // default endpoint of now is looked up. A failed open is not tried again
    // within the same call: the Player's backoff paces the retries.
    bool open(PcmFormat format);
    Fill fill(Feed &feed);
    Drain drain(PlayerClock::duration &left);
    void drop();
    void close();
    // The engine signals every period (10 ms): this long without a signal,
    // it has stopped.
    static PlayerClock::duration silence() { return std::chrono::milliseconds(500); }

private:
    bool enumerate();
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
