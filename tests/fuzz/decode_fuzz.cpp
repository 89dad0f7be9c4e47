// Arbitrary bytes loaded as a sample, streamed and preloaded, and decoded
// to the end: nothing may crash, hang or read out of bounds.
#if defined(_WIN32)
#include <process.h>

#include <filesystem>
#include <fstream>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoding/sample.h"

namespace {

// Decodes the whole sound, then again from the middle of what it gave (a
// rewind, past whatever junk was left out) and from its start, as a loop
// would, with a bound so a sound that never ends still ends the run.
void play_through(tambro::Sample &sample) {
    std::vector<std::int16_t> pcm(4096 * 2);
    std::int64_t frames = 0;
    for (int pass = 0; pass < 3; ++pass) {
        for (int chunk = 0; chunk < 100000; ++chunk) {
            const auto got = sample.read(pcm.data(), 4096);
            if (got <= 0) break;
            if (pass == 0) frames += static_cast<std::int64_t>(got);
        }
        if (!sample.seek(pass == 0 ? frames / 2 : 0)) return;
    }
}

// The library opens files by name: the input is written to a file of its
// own for it, and the file's name returned; empty when it cannot be.
#if defined(_WIN32)
// Windows has no in-memory file with a name: one in the temporary folder,
// removed when the run ends.
std::string input_file(const std::uint8_t *data, std::size_t size) {
    static const struct File {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tambro-decode-input-" + std::to_string(_getpid()) + ".mp3");
        ~File() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } file;
    std::ofstream out(file.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    return out.good() ? file.path.string() : std::string();
}
#else
// An in-memory file.
std::string input_file(const std::uint8_t *data, std::size_t size) {
    static const int fd = memfd_create("input.mp3", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0) return {};
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return {};
    return "/proc/self/fd/" + std::to_string(fd);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string name = input_file(data, size);
    if (name.empty()) return 0;

    for (const bool streamed : {true, false}) {
        std::int32_t error = 0;
        if (auto sample = tambro::Sample::load(name.c_str(), streamed, error)) play_through(*sample);
    }
    return 0;
}
