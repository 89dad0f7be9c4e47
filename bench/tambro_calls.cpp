// Makes the library's calls that its standard input names, one a line, and
// says when each began and returned, on CLOCK_MONOTONIC, so that a bench can
// make them at the moments it chooses (a key pressed while a card fails)
// and time them:
//   tambro_calls FILE
// Init and a streamed LoadFile of FILE come first ("ready LOADED_AT").
// Then:
//   play START_MS   TAMBRO_Sample_Play(sample, START_MS, 0, 1): looped
//   free            TAMBRO_Free
// each answered "NAME BEGAN RETURNED RESULT". The end of the input ends the
// program, at once, whatever a library thread still waits for.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monotonic_clock.h"
#include "tambro.h"

namespace {

void answer(const char *name, double began, double returned, int result) {
    std::printf("%s %.9f %.9f %d\n", name, began, returned, result);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tambro_calls FILE\n");
        return 2;
    }
    if (TAMBRO_Init(0) != TAMBRO_OK) return 1;
    const std::int32_t sample = TAMBRO_Sample_LoadFile(argv[1], 1, 0);
    if (sample <= 0) return 1;
    std::printf("ready %.9f\n", now());
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        int start_ms = 0;
        if (std::sscanf(line, "play %d", &start_ms) == 1) {
            const double began = now();
            const std::int32_t result = TAMBRO_Sample_Play(sample, start_ms, 0, 1);
            answer("play", began, now(), result);
        } else if (std::strcmp(line, "free\n") == 0) {
            const double began = now();
            const std::int32_t result = TAMBRO_Free();
            answer("free", began, now(), result);
        } else {
            std::fprintf(stderr, "tambro_calls: what is \"%s\"?\n", line);
            return 2;
        }
    }
    return 0;
}
