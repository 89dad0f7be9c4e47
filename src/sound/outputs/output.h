// Output: the system's sound output, pull-shaped: the backend asks the
// playing Source (source.h) for PCM when it wants more, into memory of its own (the
// sound server's or the audio engine's buffer), so nothing is copied twice.
// One file per backend in this folder; open_default() chooses,
// in posix/default.cpp or windows/default.cpp.
#ifndef TAMBRO_SOUND_OUTPUTS_OUTPUT_H
#define TAMBRO_SOUND_OUTPUTS_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pcm_format.h"
#include "source.h"

namespace tambro {

// All calls come from the library's four calls, under the library's one
// lock: one caller at a time.
class Output {
public:
    // The platform's default output; nullptr when none answers. Returns
    // within a few ms once a sound server has taken the connection, whether
    // it answers or not: one that does not answer counts as there, the
    // output waits for it as for one that went away (below), and no
    // fallback is tried. A connection that nothing takes nor refuses is
    // given half a second. Throws std::system_error when the output's
    // thread cannot be started, std::bad_alloc.
    static std::unique_ptr<Output> open_default();

    // Silence at once, the output's thread ended or let go, everything closed:
    // within thread_end_wait (200 ms, output_thread.h) whatever the device
    // does; a thread still held in a device call then is let go, to end by
    // itself, and the process's end never waits for it.
    virtual ~Output() = default;

    // Starts `source` playing in `format`, replacing any sound that plays:
    // the old one stops at once, what is queued for it is dropped, and the
    // old source is never called again once play returns. `source` must
    // stay valid until stop(), the next play() or the Output's end.
    // Returns at once, whatever the device does: it waits only for a block
    // of decoding under way (tambro.h promises 50 ms for the whole call);
    // sound is heard within a few ms. Throws
    // std::system_error when a thread cannot be started, std::bad_alloc.
    //
    // The sound then plays until it ends, stop(), the next play() or the
    // Output's end, whatever the system does meanwhile. When the output
    // goes away (server gone, stream killed, device lost or removed), the
    // backend keeps the source, rewinds it (Source::rewind) by what it had
    // queued and never played, and waits, printing nothing and without
    // spinning, until an output answers again, then opens it and goes on:
    // within half a second of it answering, and within half a second of
    // where the sound was last heard. A sound that has reached its own end
    // is over, not waiting. A silent output (suspended, or a server that
    // hangs) is not taken for a lost one. play() and stop() stay as quick
    // in every one of these states, and never wait for a server that does
    // not answer.
    virtual void play(PcmFormat format, Source &source) = 0;

    // Silence at once: what is queued is dropped, not played out; once it
    // returns the source is not called again. Never waits for a write under
    // way. Harmless when nothing plays.
    virtual void stop() noexcept = 0;

protected:
    Output() = default;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
};

}  // namespace tambro

#endif
