#include "posix/key_reader.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "posix/job_control.h"
#include "posix/key_decoder.h"
#include "posix/signals.h"
#include "posix/terminal.h"

namespace console::posix::key_reader {

namespace {

pthread_t reader{};
bool running = false;
std::atomic<bool> stopping{false};
// Wakes the reader's poll: a byte from stop() or from the continue handler.
// Open for the rest of the process once made: a handler may write to it at
// any moment, and a closed number could be handed to some other file.
int wake_pipe[2] = {-1, -1};
std::atomic<int> wake_end{-1};

using Clock = KeyDecoder::Clock;

void wake() noexcept {
    const int fd = wake_end.load();
    if (fd < 0) return;
    const int saved_errno = errno;
    const char byte = 0;
    // Non-blocking: a full pipe holds a wake-up already.
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved_errno;
}

void drain_wakes() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Never wraps back to zero: the poll only asks whether a key has come.
void add_keys(std::atomic<std::uint32_t> &count, unsigned keys) {
    if (keys == 0) return;
    const std::uint32_t now = count.load(std::memory_order_relaxed);
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - now;
    count.store(now + (keys < room ? keys : room), std::memory_order_release);
}

int poll_timeout_ms(const KeyDecoder &decoder) {
    const auto deadline = decoder.deadline();
    if (!deadline) return -1;  // nothing pending: block until a byte comes
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void read_keys(std::atomic<std::uint32_t> &count) {
    KeyDecoder decoder;
    // A continue that came before the wake-up pipe existed.
    if (!terminal::held()) terminal::take();
    for (;;) {
        // Not held: given back for a stop, or in the background. Only a
        // wake-up can change that.
        const bool reading = terminal::held();
        pollfd watched[2] = {{wake_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(watched, reading ? 2 : 1, reading ? poll_timeout_ms(decoder) : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (watched[0].revents != 0) {
            drain_wakes();
            if (stopping.load()) return;
            // A sequence begun before the stop is as stale as the keys
            // that take() discards.
            if (terminal::take()) decoder = KeyDecoder{};
            continue;
        }
        if (ready == 0) {
            add_keys(count, decoder.expire(Clock::now()));
            continue;
        }
        if ((watched[1].revents & POLLIN) == 0) return;  // hung up, or not readable any more

        unsigned char bytes[64];
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0 && errno == EIO && terminal::in_background()) {
            // Stopped and put in the background without a word: the input
            // is the shell's now (SIGTTIN is blocked here, so the read
            // fails instead of stopping us).
            terminal::take();
            continue;
        }
        if (got <= 0) return;  // end of input, or EIO once the terminal has gone
        const auto now = Clock::now();
        unsigned keys = 0;
        for (ssize_t i = 0; i < got; ++i) keys += decoder.feed(bytes[i], now);
        add_keys(count, keys);
    }
}

void *run(void *count) {
    signals::prepare_thread();
    read_keys(*static_cast<std::atomic<std::uint32_t> *>(count));
    signals::release_thread();
    return nullptr;
}

}  // namespace

bool start(std::atomic<std::uint32_t> &count) noexcept {
    if (wake_pipe[0] < 0) {
        if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        wake_end.store(wake_pipe[1]);
    }
    stopping.store(false);
    // Control and job-control signals go to the main thread: this one only
    // reads. SIGTTIN too: a read from the background then fails with EIO
    // instead of stopping the process.
    sigset_t mask, old;
    signals::control_set(mask);
    job_control::add_signals(mask);
    sigaddset(&mask, SIGTTIN);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    running = pthread_create(&reader, nullptr, run, &count) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return running;
}

void continued() noexcept { wake(); }

void stop() noexcept {
    if (!running) return;
    stopping.store(true);
    wake();
    pthread_join(reader, nullptr);
    running = false;
}

}  // namespace console::posix::key_reader
