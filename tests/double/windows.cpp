// The double's Windows part: the performance counter in microseconds, a log
// opened for appending, and a thread that keeps stack back for the report of
// a stack overflow, as the library's threads do.
#include "platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

#include "../windows/clock.h"
#include "common/windows/stack_guarantee.h"

namespace tambro_double {

namespace {

using windows_test::now_us;

// As the library does on its threads.
DWORD WINAPI run_own_thread(void *) {
    common::windows::keep_stack_for_overflow();
    own_thread();
    return 0;
}

}  // namespace

int stamp(char *line, std::size_t size) noexcept {
    return std::snprintf(line, size, "%lld %lu ", now_us(), GetCurrentThreadId());
}

void append(const char *path, const char *line, std::size_t length) noexcept {
    static const HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // One append per line keeps lines whole across threads.
    DWORD written = 0;
    if (file != INVALID_HANDLE_VALUE) WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
}

void sleep_ms(long ms) noexcept { Sleep(static_cast<DWORD>(ms)); }

void start_own_thread() noexcept {
    if (HANDLE own = CreateThread(nullptr, 0, run_own_thread, nullptr, 0, nullptr)) CloseHandle(own);
}

}  // namespace tambro_double
