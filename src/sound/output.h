// Output: the system's sound output, one stream of 16-bit PCM at a time.
//
// Not thread-safe: one thread at a time uses an Output, handed over by
// joining the thread that used it before.
#ifndef TAMBRO_SOUND_OUTPUT_H
#define TAMBRO_SOUND_OUTPUT_H

#include <cstddef>
#include <memory>

#include "decoder.h"

struct out123_struct;

namespace tambro {

class Output {
public:
    // Opens the default output: the sound server first, then ALSA.
    // nullptr when neither answers.
    static std::unique_ptr<Output> open_default();

    ~Output();
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    // Makes the stream ready for `format`, keeping it when it already has
    // that format, so that one sound can follow another without a gap.
    bool start(PcmFormat format);

    // Queues `bytes` of PCM, blocking while the output is full. The buffer
    // may be changed in place. False when the output could not take all of
    // it (the server gone, say); the stream is then closed, and the next
    // start() opens a new one.
    bool play(void *pcm, std::size_t bytes);

    // Drops what is queued, keeping the stream for the next sound.
    void drop();

    // Silence at once and the stream closed: what is queued is dropped, not
    // played out.
    void stop();

private:
    explicit Output(out123_struct *handle) : handle_(handle) {}

    out123_struct *handle_;
    PcmFormat started_;
};

}  // namespace tambro

#endif
