// What the tests ask of their own process: its threads and its CPU time.
#ifndef TAMBRO_TESTS_SOUND_PROCESS_PROBE_H
#define TAMBRO_TESTS_SOUND_PROCESS_PROBE_H

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

inline long threads_in_process() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
}

// The thread count once it has come down to `expected`, or what it still is
// after `bound`: the kernel lists a thread that has just been joined for a
// moment after the join returns (now and then natively, often under an
// emulator), so a count read at once can be one too many.
inline long threads_settled_at(long expected, std::chrono::milliseconds bound = std::chrono::seconds(2)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    long now = threads_in_process();
    while (now != expected && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = threads_in_process();
    }
    return now;
}

// The ids of the process's threads.
inline std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(std::stol(task.path().filename().string()));
    }
    return ids;
}

// How often thread `id` has gone to sleep of its own accord so far: once
// for each wait, so a change tells that it woke and waits again; -1 when
// it has ended.
inline long voluntary_switches(long id) {
    std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// CPU seconds used by every thread of the process so far.
inline double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

#endif
