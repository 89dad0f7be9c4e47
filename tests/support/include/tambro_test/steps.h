// Steps: where in a sound of steady steps of pitch what was heard is, to
// tell whether a sound that stopped went on from where it had been heard.
#ifndef TAMBRO_TEST_STEPS_H
#define TAMBRO_TEST_STEPS_H

#include <cstddef>
#include <span>
#include <vector>

namespace tambro::test {

struct Step {
    int index = -1;         // into the pitches given
    std::size_t first = 0;  // its first frame
    std::size_t frames = 0;
};

// The steps in `samples`, one channel, in order: runs of a steady pitch, each
// the nearest of `pitches_hz` (within 3%). A step starts at the rising zero
// crossing from which three periods in a row have its pitch, so its length
// is known to about a period; a click or gap inside a step does not end it.
std::vector<Step> steps_in(std::span<const float> samples, unsigned rate, std::span<const double> pitches_hz);

}  // namespace tambro::test

#endif
