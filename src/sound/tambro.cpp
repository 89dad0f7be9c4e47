// The four calls of tambro.h: argument checks, the library's state, and the
// one lock that serialises them.
#include "tambro.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <mpg123.h>
#include <system_error>
#include <utility>
#include <vector>

#include "decoding/sample.h"
#include "decoding/voice.h"
#include "outputs/output.h"

namespace tambro {
namespace {

struct Library {
    std::mutex lock;
    std::vector<std::pair<std::int32_t, std::unique_ptr<Sample>>> samples;
    std::int32_t last_handle = 0;    // never reset, so a stale handle stays unknown
    std::unique_ptr<Voice> voice;    // what the output plays, if anything
    std::unique_ptr<Output> output;  // set exactly while initialised; declared last: stopped first
};

// Never destroyed: a program that exits without TAMBRO_Free must not have
// its exit race a playing thread over the library's state.
Library &library() {
    static Library *const instance = new Library;
    return *instance;
}

Sample *find_sample(Library &lib, std::int32_t handle) {
    for (auto &[number, sample] : lib.samples) {
        if (number == handle) return sample.get();
    }
    return nullptr;
}

std::int32_t next_handle(Library &lib) {
    lib.last_handle = lib.last_handle == INT32_MAX ? 1 : lib.last_handle + 1;
    return lib.last_handle;
}

}  // namespace
}  // namespace tambro

using tambro::library;

extern "C" TAMBRO_API std::int32_t TAMBRO_Init(std::int32_t device) {
    if (device != 0) return TAMBRO_ERR_ARGUMENT;
    auto &lib = library();
    const std::lock_guard guard(lib.lock);
    if (lib.output) return TAMBRO_ERR_STATE;

    mpg123_init();  // a no-op on current libmpg123, required by older ones
    try {
        lib.output = tambro::Output::open_default();
    } catch (const std::system_error &) {
        return TAMBRO_ERR_THREAD;
    } catch (const std::bad_alloc &) {
        return TAMBRO_ERR_NO_MEMORY;
    }
    return lib.output ? TAMBRO_OK : TAMBRO_ERR_DEVICE;
}

extern "C" TAMBRO_API std::int32_t TAMBRO_Sample_LoadFile(const char *name, std::int32_t streamed, std::int32_t flags) {
    if (name == nullptr || (streamed != 0 && streamed != 1) || flags != 0) return TAMBRO_ERR_ARGUMENT;
    auto &lib = library();
    const std::lock_guard guard(lib.lock);
    if (!lib.output) return TAMBRO_ERR_STATE;
    if (lib.samples.size() >= TAMBRO_MAX_SAMPLES) return TAMBRO_ERR_NO_MEMORY;

    std::int32_t error = TAMBRO_OK;
    std::unique_ptr<tambro::Sample> sample = tambro::Sample::load(name, streamed == 1, error);
    if (!sample) return error;
    try {
        const std::int32_t handle = tambro::next_handle(lib);
        lib.samples.emplace_back(handle, std::move(sample));
        return handle;
    } catch (const std::bad_alloc &) {
        return TAMBRO_ERR_NO_MEMORY;
    }
}

extern "C" TAMBRO_API std::int32_t TAMBRO_Sample_Play(std::int32_t sample, std::int32_t start_ms, std::int32_t gain_db,
                                                      std::int32_t loop) {
    auto &lib = library();
    const std::lock_guard guard(lib.lock);
    if (!lib.output) return TAMBRO_ERR_STATE;
    if (start_ms < 0 || gain_db > 0 || gain_db < TAMBRO_MIN_GAIN_DB || (loop != 0 && loop != 1)) {
        return TAMBRO_ERR_ARGUMENT;
    }
    tambro::Sample *const found = tambro::find_sample(lib, sample);
    if (found == nullptr) return TAMBRO_ERR_HANDLE;

    const tambro::PlayRequest request{
        .start_frame = static_cast<std::int64_t>(start_ms) * found->format().rate / 1000,
        .gain = static_cast<float>(std::pow(10.0, gain_db / 20.0)),
        .loop = loop == 1,
    };
    try {
        // One sound at a time: play replaces the old one, which is not read
        // again once play returns.
        auto voice = std::make_unique<tambro::Voice>(*found, request);
        lib.output->play(voice->format(), *voice);
        lib.voice = std::move(voice);
    } catch (const std::system_error &) {
        lib.output->stop();
        lib.voice.reset();
        return TAMBRO_ERR_THREAD;
    } catch (const std::bad_alloc &) {
        lib.output->stop();
        lib.voice.reset();
        return TAMBRO_ERR_NO_MEMORY;
    }
    return TAMBRO_OK;
}

extern "C" TAMBRO_API std::int32_t TAMBRO_Free(void) {
    auto &lib = library();
    const std::lock_guard guard(lib.lock);
    if (!lib.output) return TAMBRO_ERR_STATE;
    lib.output.reset();
    lib.voice.reset();
    lib.samples.clear();
    return TAMBRO_OK;
}
