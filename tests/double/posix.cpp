// The double's POSIX part: the CLOCK_MONOTONIC time in seconds, an
// O_APPEND log, and a thread that blocks the control signals as the
// library's playback thread does.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace tambro_double {

int stamp(char *line, std::size_t size) noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::snprintf(line, size, "%lld.%09ld %d ", static_cast<long long>(now.tv_sec), now.tv_nsec,
                         static_cast<int>(gettid()));
}

void append(const char *path, const char *line, std::size_t length) noexcept {
    static const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // O_APPEND keeps lines whole even across threads.
    if (fd >= 0) (void)!write(fd, line, length);
}

void sleep_ms(long ms) noexcept {
    timespec length{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

void start_own_thread() noexcept {
    pthread_t own;
    const auto run = [](void *) -> void * {
        sigset_t control;
        sigemptyset(&control);
        for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&control, signal);
        pthread_sigmask(SIG_BLOCK, &control, nullptr);
        own_thread();
        return nullptr;
    };
    if (pthread_create(&own, nullptr, run, nullptr) == 0) pthread_detach(own);
}

}  // namespace tambro_double
