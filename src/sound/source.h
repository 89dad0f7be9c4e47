// Source: what an output plays, pulled by the output's thread. Apart from
// output.h so that what plays (decoding/voice.h) needs nothing of outputs.
#ifndef TAMBRO_SOUND_SOURCE_H
#define TAMBRO_SOUND_SOURCE_H

#include <cstddef>
#include <cstdint>

namespace tambro {

// What an output plays: the voice that is playing.
class Source {
public:
    // Called only on the output's own thread, from Output::play until the
    // sound ends or Output::stop. Writes up to `frames` frames of
    // interleaved 16-bit PCM, in the format given to play, into `pcm`, and
    // returns how many. Fewer than asked means the sound is over: what was
    // written plays out (drain), and the source is not called again unless
    // the output rewinds it.
    virtual std::size_t render(std::int16_t *pcm, std::size_t frames) noexcept = 0;

    // The output's thread, between two renders: the next render starts
    // `frames` frames earlier in the sound, across a loop's seam, and a
    // sound that had ended goes on again. An output that lost what it had
    // queued and never played calls it, so that nothing is skipped. Cheap:
    // the seek is made by the next render.
    virtual void rewind(std::size_t frames) noexcept = 0;

    // What the sound is called where a user sees it (a volume mixer): its
    // title tag, else its file name, in UTF-8. Valid while the source is.
    virtual const char *name() const noexcept = 0;

protected:
    ~Source() = default;
};

}  // namespace tambro

#endif
