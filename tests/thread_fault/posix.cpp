// The thread-fault seam's POSIX part: a timer thread sends the library's
// thread a signal, and the fault happens in its handler.
#include "platform.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace thread_fault {

namespace {

void sleep_ms(long ms) {
    timespec length{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

}  // namespace

void interrupt_later(long delay_ms) noexcept {
    struct sigaction action {};
    action.sa_handler = [](int) { fault_now(); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGURG, &action, nullptr);
    // Made while every asynchronous signal is still blocked here, so that
    // the timer thread never takes SIGURG itself.
    std::thread([target = pthread_self(), delay_ms] {
        sleep_ms(delay_ms);
        pthread_kill(target, SIGURG);
    }).detach();
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, SIGURG);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
}

}  // namespace thread_fault
