// Level: how loud a span is, in dB relative to full scale (1.0).
//
// Both are plain 20 log10 of an amplitude, so a sine of amplitude 0.5 has a
// peak of -6.02 dBFS and an RMS of -9.03 dBFS. Silence is -infinity.
#ifndef TAMBRO_TEST_LEVEL_H
#define TAMBRO_TEST_LEVEL_H

#include <span>
#include <vector>

#include "audio.h"

namespace tambro::test {

double rms_dbfs(std::span<const float> samples);
double peak_dbfs(std::span<const float> samples);

// Per channel.
std::vector<double> rms_dbfs(const Audio &audio);

double to_dbfs(double amplitude);
double from_dbfs(double dbfs);

}  // namespace tambro::test

#endif
