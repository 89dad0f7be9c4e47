// Holds this whole test process up, as a machine that stalls would (on
// swap, or under a hypervisor): a child stops it with SIGSTOP and continues
// it later.
#ifndef TAMBRO_TESTS_SOUND_HOLD_PROCESS_H
#define TAMBRO_TESTS_SOUND_HOLD_PROCESS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>

// Stops this process for `hold`. When `kill_at_end` is a process id, that
// process is killed at the end of the hold, 100 ms before this one goes on,
// so that what it did meanwhile is found only afterwards.
inline void hold_this_process(std::chrono::milliseconds hold, pid_t kill_at_end = 0) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        ::kill(parent, SIGSTOP);
        const timespec pause{static_cast<std::time_t>(hold.count() / 1000),
                             static_cast<long>(hold.count() % 1000) * 1'000'000};
        ::nanosleep(&pause, nullptr);
        if (kill_at_end > 0) {
            ::kill(kill_at_end, SIGKILL);
            const timespec settle{0, 100'000'000};
            ::nanosleep(&settle, nullptr);
        }
        ::kill(parent, SIGCONT);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

#endif
