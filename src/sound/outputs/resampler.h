// Resampler: interleaved 16-bit PCM from a sound's rate to an output's,
// pulled the way an output pulls its Source: asked for frames at the
// output's rate, it pulls what it needs of its input. An output that opens
// its stream at the device's own rate converts here, once, instead of
// leaving it to a sound server that does it at several times the cost
// (bench/README.md). POSIX only: WASAPI's engine converts for us.
//
// It holds input it has taken and not given out yet (its filter's reach and
// what it reads ahead, tens of ms): held() says how much, so that an output
// that loses what it queued rewinds its source by that too, then clear()s.
#ifndef TAMBRO_SOUND_OUTPUTS_RESAMPLER_H
#define TAMBRO_SOUND_OUTPUTS_RESAMPLER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct soxr;

namespace tambro {

class Resampler {
public:
    // nullptr when it cannot be made (no memory). Never throws.
    static std::unique_ptr<Resampler> make(long from, long to, int channels) noexcept;
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    long from() const { return from_; }
    long to() const { return to_; }
    int channels() const { return channels_; }

    // Writes up to `frames` frames at the output's rate into `out`, and
    // returns how many. `pull(std::int16_t *pcm, std::size_t frames)` renders
    // up to `frames` input frames into `pcm` and returns how many; fewer
    // means the input has ended, and it is not pulled again until clear().
    // What is held of it then comes out as the tail, and once that is all
    // out, fewer frames than asked.
    template <class Pull>
    std::size_t render(std::int16_t *out, std::size_t frames, Pull &&pull) {
        auto *pull_ref = &pull;
        return render(
            out, frames,
            [](void *state, std::int16_t *pcm, std::size_t count) {
                return (**static_cast<decltype(pull_ref) *>(state))(pcm, count);
            },
            &pull_ref);
    }

    // Input frames taken and not given out yet, to the nearest frame.
    std::uint64_t held() const;

    // Forgets everything held: a new sound, or the same one rewound.
    void clear() noexcept;

private:
    using PullFunction = std::size_t (*)(void *state, std::int16_t *pcm, std::size_t frames);

    Resampler(long from, long to, int channels);
    bool listen() noexcept;
    std::size_t render(std::int16_t *out, std::size_t frames, PullFunction pull, void *state);
    static std::size_t supply(void *self, const void **data, std::size_t frames);

    soxr *converter_ = nullptr;
    const long from_;
    const long to_;
    const int channels_;
    std::vector<std::int16_t> input_;  // what the converter reads from
    PullFunction pull_ = nullptr;      // during render() only
    void *pull_state_ = nullptr;
    bool ended_ = false;
    std::uint64_t taken_ = 0;  // input frames since clear()
    std::uint64_t given_ = 0;  // output frames since clear()
};

}  // namespace tambro

#endif
