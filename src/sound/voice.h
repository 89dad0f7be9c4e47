// Voice: plays one sample on a thread of its own until it ends or is
// stopped.
#ifndef TAMBRO_SOUND_VOICE_H
#define TAMBRO_SOUND_VOICE_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "output.h"
#include "sample.h"

namespace tambro {

struct PlayRequest {
    std::int64_t start_frame = 0;
    float gain = 1.0f;  // linear factor, at most 1
    bool loop = false;
};

class Voice {
public:
    // Starts playing `sample` through `output`; both must outlive the
    // Voice, and neither may be used by anyone else meanwhile. Throws
    // std::system_error when no thread can be started.
    Voice(Sample &sample, Output &output, PlayRequest request);

    // Stops the sound at once, dropping what is queued, and joins the thread.
    ~Voice();

    Voice(const Voice &) = delete;
    Voice &operator=(const Voice &) = delete;

private:
    void run();
    bool fill_and_play();

    Sample &sample_;
    Output &output_;
    const PlayRequest request_;
    std::vector<std::int16_t> pcm_;  // one chunk, used by the thread alone
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tambro

#endif
