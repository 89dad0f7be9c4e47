// Backoff: the one retry policy of every output, for a sound that waits for
// an output to answer again (a server gone, a device lost, an endpoint that
// will not open). The first try comes about when a restarted server or a
// replugged card has its sink; later ones come less and less often, but
// never so far apart that the sound comes back later than a quarter of a
// second after the output does, and never closer together than the floor,
// whatever kind of failure it was and however long the stream had lived:
// an output that opens and fails at once is tried ten times a second at
// most, not spun on (bench/README.md).
#ifndef TAMBRO_SOUND_OUTPUTS_BACKOFF_H
#define TAMBRO_SOUND_OUTPUTS_BACKOFF_H

#include <algorithm>
#include <chrono>

namespace tambro {

class Backoff {
public:
    static constexpr std::chrono::milliseconds floor{100};
    static constexpr std::chrono::milliseconds ceiling{250};

    // The wait before the next try: the floor, then half as long again each
    // time, up to the ceiling.
    std::chrono::milliseconds next() {
        const std::chrono::milliseconds now = wait_;
        wait_ = std::min(ceiling, wait_ * 3 / 2);
        return now;
    }

    // An output answered: the next failure is tried again after the floor.
    void reset() { wait_ = floor; }

private:
    std::chrono::milliseconds wait_ = floor;
};

}  // namespace tambro

#endif
