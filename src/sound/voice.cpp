#include "voice.h"

#include <cmath>
#include "signals_blocked.h"

namespace tambro {
namespace {

// 25 ms of sound per write, about one MPEG frame. A write blocks until the
// output has room for all of it, and a stop waits for the write under way:
// at worst one chunk. Measured on the sound server, 20 ms chunks cost 5%
// more CPU than this, 40 ms ones held a stop up for 40 ms.
constexpr long chunks_per_second = 40;

void apply_gain(std::int16_t *pcm, std::size_t count, float gain) {
    for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = static_cast<std::int16_t>(std::lrint(static_cast<float>(pcm[i]) * gain));
    }
}

}  // namespace

Voice::Voice(Sample &sample, Output &output, PlayRequest request)
    : sample_(sample), output_(output), request_(request) {
    // Allocated here, so that the playback thread never mallocs of its own
    // (a thread that does gets a heap arena of its own).
    const PcmFormat format = sample_.format();
    pcm_.resize(static_cast<std::size_t>(format.rate / chunks_per_second) * static_cast<std::size_t>(format.channels));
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
    const auto channels = static_cast<std::size_t>(sample_.format().channels);
    const std::size_t frames = pcm_.size() / channels;

    std::ptrdiff_t got = sample_.read(pcm_.data(), frames);
    if (got == 0 && request_.loop) {
        // Rewind and read again at once, so the repeat follows with no gap;
        // a sound that gives nothing even from its start ends here instead
        // of spinning.
        if (!sample_.seek(0)) return false;
        got = sample_.read(pcm_.data(), frames);
    }
    if (got <= 0) return false;

    const std::size_t count = static_cast<std::size_t>(got) * channels;
    if (request_.gain < 1.0f) apply_gain(pcm_.data(), count, request_.gain);
    return output_.play(pcm_.data(), count * sizeof(std::int16_t));
}

}  // namespace tambro
