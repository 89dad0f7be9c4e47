#include "voice.h"

#include <cmath>
#include "signals_blocked.h"

namespace tambro {
namespace {

// 20 ms of sound per write. A write blocks until the output has room for
// all of it, and a stop waits for the write under way: measured on the
// sound server, a stop then waits 2 ms, at worst one chunk. Shorter chunks
// cost more wake-ups; longer ones hold a stop up for longer.
constexpr long chunks_per_second = 50;

void apply_gain(std::int16_t *pcm, std::size_t count, float gain) {
    for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lrint(static_cast<float>(pcm[i]) * gain));
    }
}

}  // namespace

Voice::Voice(Sample &sample, Output &output, PlayRequest request)
    : sample_(sample), output_(output), request_(request) {
    const AsyncSignalsBlocked blocked;
    thread_ = std::thread([this] { run(); });
}

Voice::~Voice() {
    stopping_.store(true, std::memory_order_relaxed);
    thread_.join();
}

void Voice::run() {
    if (!output_.start(sample_.format())) return;
    if (!sample_.seek(request_.start_frame) && !(request_.loop && sample_.seek(0))) return;
    while (!stopping_.load(std::memory_order_relaxed) && fill_and_play()) {
    }
    // A stop drops what is queued; a natural end lets the tail play out.
    if (stopping_.load(std::memory_order_relaxed)) output_.drop();
}

// One chunk from the sample to the output. False when the sound is over:
// its end without loop, a decoding error, or an output that failed.
bool Voice::fill_and_play() {
    const PcmFormat format = sample_.format();
    const auto frames = static_cast<std::size_t>(format.rate / chunks_per_second);
    const auto channels = static_cast<std::size_t>(format.channels);
    std::vector<std::int16_t> &pcm = pcm_;
    pcm.resize(frames * channels);

    std::ptrdiff_t got = sample_.read(pcm.data(), frames);
    if (got == 0 && request_.loop) {
        // Rewind and read again at once, so the repeat follows with no gap;
        // a sound that gives nothing even from its start ends here instead
        // of spinning.
        if (!sample_.seek(0)) return false;
        got = sample_.read(pcm.data(), frames);
    }
    if (got <= 0) return false;

    const std::size_t count = static_cast<std::size_t>(got) * channels;
    if (request_.gain < 1.0f) apply_gain(pcm.data(), count, request_.gain);
    return output_.play(pcm.data(), count * sizeof(std::int16_t));
}

}  // namespace tambro
