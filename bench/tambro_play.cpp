// Plays a file through libtambro for a while and says when each call was
// made, on CLOCK_MONOTONIC, for the benchmarks to set against what the
// sound server heard.
//   tambro_play FILE STREAMED SECONDS

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "monotonic_clock.h"
#include "tambro.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tambro_play FILE STREAMED SECONDS\n");
        return 2;
    }
    if (TAMBRO_Init(0) != TAMBRO_OK) return 1;
    const double load_at = now();
    const std::int32_t sample = TAMBRO_Sample_LoadFile(argv[1], std::atoi(argv[2]), 0);
    const double play_at = now();
    const std::int32_t played = TAMBRO_Sample_Play(sample, 0, 0, 1);
    const double played_at = now();
    if (sample <= 0 || played != TAMBRO_OK) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    const double free_at = now();
    TAMBRO_Free();
    const double freed_at = now();
    std::printf("load %.9f\nplay %.9f\nplayed %.9f\nfree %.9f\nfreed %.9f\n", load_at, play_at, played_at, free_at,
                freed_at);
    return 0;
}
