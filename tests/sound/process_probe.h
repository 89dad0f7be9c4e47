// What the tests ask of their own process: its threads and its CPU time.
#ifndef TAMBRO_TESTS_PROCESS_PROBE_H
#define TAMBRO_TESTS_PROCESS_PROBE_H

#include <ctime>
#include <filesystem>
#include <iterator>

inline long threads_in_process() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
}

// CPU seconds used by every thread of the process so far.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#endif
