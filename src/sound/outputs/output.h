// Output: the system's sound output, pull-shaped: the backend asks the
// playing Source (source.h) for PCM when it wants more, into memory of its own (the
// sound server's or the audio engine's buffer), so nothing is copied twice.
// One file per backend in this folder; open_default() chooses,
// in posix/default.cpp or windows/default.cpp.
#ifndef TAMBRO_SOUND_OUTPUT_H
#define TAMBRO_SOUND_OUTPUT_H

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
    // The platform's default output; nullptr when none answers (within a
    // few hundred ms).
    static std::unique_ptr<Output> open_default();

    // Silence at once, the output's thread joined, everything closed.
    virtual ~Output() = default;

    // Starts `source` playing in `format`, replacing any sound that plays:
    // the old one stops at once, what is queued for it is dropped, and the
    // old source is never called again once play returns. `source` must
    // stay valid until stop(), the next play() or the Output's end.
    // Returns at once; sound is heard within a few ms. Throws
    // std::system_error when a thread cannot be started, std::bad_alloc.
    // Problems while playing (server gone, device lost) end the sound
    // quietly: nothing printed, no spin; a later play may try again.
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
