// The bench programs' call times: seconds on CLOCK_MONOTONIC, the clock by
// which the bench's recorder dates what the sound server heard.
#ifndef TAMBRO_BENCH_MONOTONIC_CLOCK_H
#define TAMBRO_BENCH_MONOTONIC_CLOCK_H

#include <time.h>

inline double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#endif
