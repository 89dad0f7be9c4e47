// A recording stand-in for tambro.dll: the same name and the same four
// calls, so that a test can put it beside tambro-demo.exe, where the loader
// finds it first, and see exactly what the program asks of it. It makes no
// sound and never writes to standard output or error.
//
// Results: TAMBRO_Init, TAMBRO_Sample_Play and TAMBRO_Free return 0;
// TAMBRO_Sample_LoadFile returns the handle 7.
//
// Controlled by the environment:
//
//   TAMBRO_DOUBLE_LOG=<path>
//       Appends two lines per call, one on entry and one on return, each
//       starting with the performance counter in microseconds and the
//       caller's thread id:
//           <us> <tid> call TAMBRO_Sample_LoadFile "enigma.mp3" 1 0
//           <us> <tid> return TAMBRO_Sample_LoadFile 7
//
//   TAMBRO_DOUBLE_SLEEP=<function>=<ms>
//       Sleeps that long inside the named call, between its two log lines.
//
//   TAMBRO_DOUBLE_FAULT=<kind>
//       Raises an exception in the call named by TAMBRO_DOUBLE_FAULT_IN
//       (default TAMBRO_Sample_Play), after its entry line. Kinds:
//           segv    read through a bad pointer (access violation)
//           intdiv  integer division by zero
//           fltdiv, fltovf, fltund, fltinv
//                   an unmasked SSE trap: division by zero, overflow,
//                   underflow, invalid operation
//           stack   unbounded recursion (stack overflow)
//           trap    a breakpoint instruction
//           ill     an illegal instruction
//           bounds, intovf, other
//                   RaiseException with the array-bounds code, the
//                   integer-overflow code, or 0xE0001234: x86-64 has no
//                   instruction that raises the first two
//   TAMBRO_DOUBLE_FAULT_THREAD=caller|own|both   default caller
//       own: the call starts a thread of the double's own, as the library's
//       playback thread, which waits TAMBRO_DOUBLE_FAULT_DELAY milliseconds
//       (default 0) and then faults; the call itself returns normally.
//       both: the own thread and the calling thread fault at once.
#include "tambro.h"

#include <windows.h>

#include <cfloat>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <xmmintrin.h>

// The faults are exported by name, so that a test can find where each one
// lies and check the place of a report against it.
extern "C" {
__declspec(dllexport) __attribute__((noinline)) void double_fault_segv();
__declspec(dllexport) __attribute__((noinline)) void double_fault_intdiv();
__declspec(dllexport) __attribute__((noinline)) void double_fault_float(unsigned mask);
__declspec(dllexport) __attribute__((noinline)) std::size_t double_recurse(std::size_t depth, volatile char* caller);
__declspec(dllexport) __attribute__((noinline)) void double_fault_trap();
__declspec(dllexport) __attribute__((noinline)) void double_fault_ill();
__declspec(dllexport) __attribute__((noinline)) void double_fault_raise(DWORD code);
}

namespace {

constexpr std::int32_t sample_handle = 7;

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

long long now_us() {
    LARGE_INTEGER count{}, frequency{};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return count.QuadPart / frequency.QuadPart * 1'000'000 + count.QuadPart % frequency.QuadPart * 1'000'000 / frequency.QuadPart;
}

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char* format, ...) {
    static HANDLE file = nullptr;
    if (file == nullptr) {
        const char* path = env("TAMBRO_DOUBLE_LOG");
        file = path == nullptr ? INVALID_HANDLE_VALUE
                               : CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return;
    char line[512];
    int length = std::snprintf(line, sizeof line, "%lld %lu ", now_us(), GetCurrentThreadId());
    va_list args;
    va_start(args, format);
    length += std::vsnprintf(line + length, sizeof line - static_cast<std::size_t>(length) - 1, format, args);
    va_end(args);
    if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    // One append per line keeps lines whole across threads.
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
}

void sleep_ms(long ms) { Sleep(static_cast<DWORD>(ms)); }

long sleep_ms_for(std::string_view function) {
    const char* setting = env("TAMBRO_DOUBLE_SLEEP");
    if (setting == nullptr) return 0;
    const std::string_view item(setting);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || item.substr(0, equals) != function) return 0;
    return std::strtol(setting + equals + 1, nullptr, 10);
}

void fault(std::string_view kind) {
    if (kind == "segv") double_fault_segv();
    if (kind == "intdiv") double_fault_intdiv();
    if (kind == "fltdiv") double_fault_float(_MM_MASK_DIV_ZERO);
    if (kind == "fltovf") double_fault_float(_MM_MASK_OVERFLOW);
    if (kind == "fltund") double_fault_float(_MM_MASK_UNDERFLOW);
    if (kind == "fltinv") double_fault_float(_MM_MASK_INVALID);
    if (kind == "stack") {
        volatile char start[1] = {0};
        (void)double_recurse(SIZE_MAX, start);
    }
    if (kind == "trap") double_fault_trap();
    if (kind == "ill") double_fault_ill();
    if (kind == "bounds") double_fault_raise(EXCEPTION_ARRAY_BOUNDS_EXCEEDED);
    if (kind == "intovf") double_fault_raise(EXCEPTION_INT_OVERFLOW);
    if (kind == "other") double_fault_raise(0xE0001234);
}

DWORD WINAPI fault_on_own_thread(void*) {
    // As the library's own threads do, so that a stack overflow is reported.
    ULONG reserve = 32 * 1024;
    SetThreadStackGuarantee(&reserve);
    const char* delay = env("TAMBRO_DOUBLE_FAULT_DELAY");
    Sleep(delay != nullptr ? static_cast<DWORD>(std::strtoul(delay, nullptr, 10)) : 0);
    if (const char* kind = env("TAMBRO_DOUBLE_FAULT")) fault(kind);
    return 0;
}

void start_fault_thread() {
    if (HANDLE own = CreateThread(nullptr, 0, fault_on_own_thread, nullptr, 0, nullptr)) CloseHandle(own);
}

}  // namespace

extern "C" {

void double_fault_segv() {
    const volatile int* volatile bad = reinterpret_cast<const volatile int*>(std::uintptr_t{16});
    (void)*bad;
}

void double_fault_intdiv() {
    // Both operands unknown, so that a real division instruction is made.
    volatile int one = 1, zero = 0;
    volatile int quotient = one / zero;
    (void)quotient;
}

void double_fault_float(unsigned mask) {
    _MM_SET_EXCEPTION_STATE(0);
    _MM_SET_EXCEPTION_MASK(_MM_MASK_MASK & ~mask);
    volatile double a = 1.0, b = 0.0;
    if (mask == _MM_MASK_OVERFLOW) {
        a = DBL_MAX;
        b = DBL_MAX;
    }
    if (mask == _MM_MASK_UNDERFLOW) {
        a = DBL_MIN;
        b = DBL_MIN;
    }
    if (mask == _MM_MASK_INVALID) a = 0.0;
    volatile double result = (mask == _MM_MASK_OVERFLOW || mask == _MM_MASK_UNDERFLOW) ? a * b : a / b;
    (void)result;
}

// Each frame hands its own to the next, so that none can be folded away.
std::size_t double_recurse(std::size_t depth, volatile char* caller) {
    volatile char frame[256];
    frame[0] = caller[0];
    if (depth == 0) return 0;
    const std::size_t below = double_recurse(depth - 1, frame);
    frame[1] = static_cast<char>(below);
    return below + static_cast<std::size_t>(frame[1]);
}

void double_fault_trap() { __asm__ volatile("int3"); }

void double_fault_ill() { __asm__ volatile("ud2"); }

void double_fault_raise(DWORD code) { RaiseException(code, 0, 0, nullptr); }

}  // extern "C"

#include "recorded_calls.h"
