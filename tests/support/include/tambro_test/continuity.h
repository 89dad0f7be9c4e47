// Continuity: whether a steady sine runs on unbroken, to find the click or
// gap that a badly joined loop or a dropped buffer leaves.
#ifndef TAMBRO_TEST_CONTINUITY_H
#define TAMBRO_TEST_CONTINUITY_H

#include <cstddef>
#include <span>

namespace tambro::test {

// All measures are relative to the sine's steady amplitude, and frames are
// indices into the span checked.
struct SineContinuity {
    double frequency_hz = 0;  // as estimated from the span; 0: no tone found
    double amplitude = 0;     // the median of the local amplitude

    // A pure sine obeys x[n+1] = 2 cos(w) x[n] - x[n-1] exactly; what a
    // sample misses that by is its residual. Codec and resampler noise keep
    // it small and even; a click, a jump of phase or the edge of a gap makes
    // a spike of it.
    double worst_residual = 0;
    std::size_t worst_residual_frame = 0;
    double typical_residual = 0;  // RMS over the span

    // The local amplitude, averaged over a period: a gap or fade shows as
    // a dip, a doubled buffer of a changed level as a bump.
    double lowest_envelope = 0;
    std::size_t lowest_envelope_frame = 0;
    double highest_envelope = 0;
    std::size_t highest_envelope_frame = 0;
};

// Measures one channel of what should be a steady sine throughout: trim the
// onset and the end off before calling. Needs a few periods.
SineContinuity check_sine(std::span<const float> samples, unsigned rate);

}  // namespace tambro::test

#endif
