// A recording stand-in for libtambro: the same name (libtambro.so.1,
// tambro.dll) and the same four calls, so that a test can put it in front of
// the real library (with LD_LIBRARY_PATH; beside tambro-demo.exe, where the
// loader looks first) and see exactly what the program asks of it. It makes
// no sound, and, like the real library, never writes to standard output or
// error. What differs by system is in platform.h.
//
// Results: TAMBRO_Init, TAMBRO_Sample_Play and TAMBRO_Free return 0;
// TAMBRO_Sample_LoadFile returns the handle 7.
//
// Controlled by the environment:
//
//   TAMBRO_DOUBLE_LOG=<path>
//       Appends two lines per call, one on entry and one on return, each
//       starting with the time and the caller's thread id: on POSIX the
//       CLOCK_MONOTONIC time in seconds, on Windows the performance counter
//       in microseconds:
//           <time> <tid> call TAMBRO_Sample_LoadFile "enigma.mp3" 1 0
//           <time> <tid> return TAMBRO_Sample_LoadFile 7
//       A NULL name is logged as NULL. The file is opened at the first call.
//
//   TAMBRO_DOUBLE_SLEEP=<function>=<ms>[,<function>=<ms>...]
//       Sleeps that long inside the named call, between its two log lines,
//       e.g. TAMBRO_DOUBLE_SLEEP=TAMBRO_Sample_LoadFile=500.
//
//   TAMBRO_DOUBLE_FAULT=<kind>
//       Raises a fault in the call named by TAMBRO_DOUBLE_FAULT_IN, after
//       its entry line; the kinds are those of tests/faults/faults.h.
//   TAMBRO_DOUBLE_FAULT_IN=<function>     default TAMBRO_Sample_Play
//   TAMBRO_DOUBLE_FAULT_THREAD=caller|own|both   default caller
//       own: the call starts a thread of the double's own, set up as the
//       library's playback thread is, which waits TAMBRO_DOUBLE_FAULT_DELAY
//       milliseconds (default 0) and then faults; the call itself returns
//       normally.
//       both: the own thread and the calling thread fault at once.
#include "tambro.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "faults.h"
#include "platform.h"

namespace tambro_double {

namespace {

constexpr std::int32_t sample_handle = 7;

const char *env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char *format, ...) {
    const char *path = env("TAMBRO_DOUBLE_LOG");
    if (path == nullptr) return;
    char line[512];
    int length = stamp(line, sizeof line);
    va_list args;
    va_start(args, format);
    length += std::vsnprintf(line + length, sizeof line - static_cast<std::size_t>(length) - 1, format, args);
    va_end(args);
    if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    append(path, line, static_cast<std::size_t>(length));
}

// The milliseconds TAMBRO_DOUBLE_SLEEP gives `function`, or 0.
long sleep_ms_for(std::string_view function) {
    const char *setting = env("TAMBRO_DOUBLE_SLEEP");
    if (setting == nullptr) return 0;
    std::string_view rest(setting);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == function) {
            return std::strtol(std::string(item.substr(equals + 1)).c_str(), nullptr, 10);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return 0;
}

// What every call does between its two log lines.
void act(std::string_view function) {
    sleep_ms(sleep_ms_for(function));
    const char *kind = env("TAMBRO_DOUBLE_FAULT");
    if (kind == nullptr) return;
    const char *where = env("TAMBRO_DOUBLE_FAULT_IN");
    if (function != (where != nullptr ? where : "TAMBRO_Sample_Play")) return;
    const char *on = env("TAMBRO_DOUBLE_FAULT_THREAD");
    const std::string_view thread = on != nullptr ? on : "caller";
    if (thread == "own" || thread == "both") start_own_thread();
    if (thread == "caller" || thread == "both") faults::raise(kind);
}

}  // namespace

void own_thread() noexcept {
    const char *delay = env("TAMBRO_DOUBLE_FAULT_DELAY");
    sleep_ms(delay != nullptr ? std::strtol(delay, nullptr, 10) : 0);
    if (const char *kind = env("TAMBRO_DOUBLE_FAULT")) faults::raise(kind);
}

}  // namespace tambro_double

using tambro_double::act;
using tambro_double::log_line;

extern "C" {

int32_t TAMBRO_Init(int32_t device) {
    log_line("call TAMBRO_Init %d", device);
    act("TAMBRO_Init");
    log_line("return TAMBRO_Init 0");
    return 0;
}

int32_t TAMBRO_Sample_LoadFile(const char *name, int32_t streamed, int32_t flags) {
    if (name != nullptr) {
        log_line("call TAMBRO_Sample_LoadFile \"%s\" %d %d", name, streamed, flags);
    } else {
        log_line("call TAMBRO_Sample_LoadFile NULL %d %d", streamed, flags);
    }
    act("TAMBRO_Sample_LoadFile");
    log_line("return TAMBRO_Sample_LoadFile %d", tambro_double::sample_handle);
    return tambro_double::sample_handle;
}

int32_t TAMBRO_Sample_Play(int32_t sample, int32_t start_ms, int32_t gain_db, int32_t loop) {
    log_line("call TAMBRO_Sample_Play %d %d %d %d", sample, start_ms, gain_db, loop);
    act("TAMBRO_Sample_Play");
    log_line("return TAMBRO_Sample_Play 0");
    return 0;
}

int32_t TAMBRO_Free(void) {
    log_line("call TAMBRO_Free");
    act("TAMBRO_Free");
    log_line("return TAMBRO_Free 0");
    return 0;
}

}  // extern "C"
