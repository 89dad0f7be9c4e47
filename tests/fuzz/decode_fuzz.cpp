// Arbitrary bytes loaded as a sample, streamed and preloaded, and decoded
// to the end: nothing may crash, hang or read out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoding/sample.h"

namespace {

// Decodes the whole sound twice over, as a loop would, with a bound so a
// sound that never ends still ends the run.
void play_through(tambro::Sample &sample) {
    std::vector<std::int16_t> pcm(4096 * 2);
    for (int pass = 0; pass < 2; ++pass) {
        for (int chunk = 0; chunk < 100000; ++chunk) {
            if (sample.read(pcm.data(), 4096) <= 0) break;
        }
        if (!sample.seek(0)) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The library opens files by name: hand it an in-memory file.
    static const int fd = memfd_create("input.mp3", MFD_CLOEXEC);
    static const std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    for (const bool streamed : {true, false}) {
        std::int32_t error = 0;
        if (auto sample = tambro::Sample::load(name.c_str(), streamed, error)) play_through(*sample);
    }
    return 0;
}
