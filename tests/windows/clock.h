// Microseconds on the performance counter: the one clock of the Windows
// tests' programs and of the doubles they load, so that the times in their
// logs and reports compare.
#ifndef TAMBRO_TESTS_WINDOWS_CLOCK_H
#define TAMBRO_TESTS_WINDOWS_CLOCK_H

#include <windows.h>

namespace windows_test {

// Whole seconds and the rest apart, so that the product never overflows.
inline long long now_us() {
    LARGE_INTEGER count{}, frequency{};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return count.QuadPart / frequency.QuadPart * 1'000'000 +
           count.QuadPart % frequency.QuadPart * 1'000'000 / frequency.QuadPart;
}

}  // namespace windows_test

#endif
