// Resampler on libsoxr, which pulls its input through a function of ours.
#include "outputs/resampler.h"

#include <soxr.h>

#include <new>

namespace tambro {
namespace {

// The most input the converter asks for at once. More costs it barely less
// and reads further ahead, which is held and, on a lost stream, given again.
constexpr std::size_t input_frames = 2048;

}  // namespace

std::unique_ptr<Resampler> Resampler::make(long from, long to, int channels) noexcept {
    if (from <= 0 || to <= 0 || channels <= 0) return nullptr;
    std::unique_ptr<Resampler> made;
    try {
        made.reset(new Resampler(from, to, channels));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    // Rounded, as the sound server's own conversion is: dither would only
    // add noise at the 16-bit floor, at a tenth more of the cost.
    io.flags |= SOXR_NO_DITHER;
    // The medium recipe: flat to 20 kHz within 0.2 dB and its images at the
    // 16-bit floor, where the server's default conversion is 2.6 dB down at
    // 18 kHz with images up to -44 dB (bench/README.md); the low one rolls
    // off sooner than the server, the high one costs more for nothing that
    // 16 bits can carry.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);  // on the output's thread alone
    soxr_error_t error = nullptr;
    made->converter_ = soxr_create(static_cast<double>(from), static_cast<double>(to), static_cast<unsigned>(channels),
                                   &error, &io, &quality, &runtime);
    if (made->converter_ == nullptr || error != nullptr || !made->listen()) return nullptr;
    return made;
}

Resampler::Resampler(long from, long to, int channels)
    : from_(from), to_(to), channels_(channels), input_(input_frames * static_cast<std::size_t>(channels)) {}

Resampler::~Resampler() {
    if (converter_ != nullptr) soxr_delete(converter_);
}

bool Resampler::listen() noexcept { return soxr_set_input_fn(converter_, supply, this, input_frames) == nullptr; }

std::size_t Resampler::render(std::int16_t *out, std::size_t frames, PullFunction pull, void *state) {
    pull_ = pull;
    pull_state_ = state;
    const std::size_t given = soxr_output(converter_, out, frames);
    pull_ = nullptr;
    pull_state_ = nullptr;
    given_ += given;
    return given;
}

// The converter's input function: an empty answer is the input's end.
std::size_t Resampler::supply(void *self, const void **data, std::size_t frames) {
    auto &resampler = *static_cast<Resampler *>(self);
    *data = resampler.input_.data();
    if (resampler.ended_ || resampler.pull_ == nullptr) return 0;
    const std::size_t asked = frames < input_frames ? frames : input_frames;
    const std::size_t got = resampler.pull_(resampler.pull_state_, resampler.input_.data(), asked);
    resampler.taken_ += got;
    if (got < asked) resampler.ended_ = true;
    return got;
}

std::uint64_t Resampler::held() const {
    // The converter gives out exactly `to` frames for every `from` taken,
    // counted from the first, its own delay removed.
    const std::uint64_t out = (given_ * static_cast<std::uint64_t>(from_) + static_cast<std::uint64_t>(to_) / 2) /
                              static_cast<std::uint64_t>(to_);
    return taken_ > out ? taken_ - out : 0;
}

void Resampler::clear() noexcept {
    soxr_clear(converter_);
    listen();  // cannot fail: it was taken at make()
    ended_ = false;
    taken_ = 0;
    given_ = 0;
}

}  // namespace tambro
