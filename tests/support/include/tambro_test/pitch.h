// Pitch: the frequency of a steady tone.
#ifndef TAMBRO_TEST_PITCH_H
#define TAMBRO_TEST_PITCH_H

#include <span>
#include <vector>

#include "audio.h"

namespace tambro::test {

// The frequency in Hz of the tone in `samples`, from the time between its
// first and last rising zero crossings (interpolated between samples, with
// hysteresis so that noise near zero adds none). Meant for one sine: well
// within 0.1% for a second of a clean one, and within 0.5% for 20 periods
// under noise at -40 dB. 0 when there are not two crossings to measure.
double frequency_hz(std::span<const float> samples, unsigned rate);

// Per channel.
std::vector<double> frequencies_hz(const Audio &audio);

}  // namespace tambro::test

#endif
