// Writes the first pass of a file as the library decodes it, streamed, to
// standard output as raw interleaved 16-bit PCM, for the benchmarks to set
// beside another decoder's; the rate and channel count go to stderr.
//   tambro_decode FILE

#include <cstdint>
#include <cstdio>
#include <vector>

#include "decoding/sample.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tambro_decode FILE\n");
        return 2;
    }
    std::int32_t error = 0;
    const auto sample = tambro::Sample::load(argv[1], true, error);
    if (!sample) {
        std::fprintf(stderr, "tambro_decode: %s: error %d\n", argv[1], static_cast<int>(error));
        return 1;
    }
    const auto channels = static_cast<std::size_t>(sample->format().channels);
    std::fprintf(stderr, "%ld %zu\n", sample->format().rate, channels);
    std::vector<std::int16_t> pcm(4096 * channels);
    for (auto got = sample->read(pcm.data(), 4096); got > 0; got = sample->read(pcm.data(), 4096)) {
        const auto frames = static_cast<std::size_t>(got);
        if (std::fwrite(pcm.data(), sizeof(std::int16_t) * channels, frames, stdout) != frames) return 1;
    }
    return 0;
}
