#include "posix/key_reader.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "posix/key_decoder.h"
#include "posix/signals.h"

namespace console::posix::key_reader {

namespace {

pthread_t reader{};
bool running = false;
// Written once by stop(): the reader's poll wakes on it.
int stop_pipe[2] = {-1, -1};

using Clock = KeyDecoder::Clock;

// Never wraps back to zero: the poll only asks whether a key has come.
void add_keys(std::atomic<std::uint32_t>& count, unsigned keys) {
    if (keys == 0) return;
    const std::uint32_t now = count.load(std::memory_order_relaxed);
    const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - now;
    count.store(now + (keys < room ? keys : room), std::memory_order_release);
}

int poll_timeout_ms(const KeyDecoder& decoder) {
    const auto deadline = decoder.deadline();
    if (!deadline) return -1;  // nothing pending: block until a byte comes
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void read_keys(std::atomic<std::uint32_t>& count) {
    KeyDecoder decoder;
    pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
        const int ready = poll(watched, 2, poll_timeout_ms(decoder));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || watched[1].revents != 0) return;
        if (ready == 0) {
            add_keys(count, decoder.expire(Clock::now()));
            continue;
        }
        if ((watched[0].revents & POLLIN) == 0) return;  // hung up, or not readable any more

        unsigned char bytes[64];
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return;  // end of input, or EIO once the terminal has gone
        const auto now = Clock::now();
        unsigned keys = 0;
        for (ssize_t i = 0; i < got; ++i) keys += decoder.feed(bytes[i], now);
        add_keys(count, keys);
    }
}

void* run(void* count) {
    signals::prepare_thread();
    read_keys(*static_cast<std::atomic<std::uint32_t>*>(count));
    signals::release_thread();
    return nullptr;
}

}  // namespace

bool start(std::atomic<std::uint32_t>& count) noexcept {
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) return false;
    // Control signals go to the main thread: this one only reads.
    sigset_t control, old;
    signals::control_set(control);
    pthread_sigmask(SIG_BLOCK, &control, &old);
    running = pthread_create(&reader, nullptr, run, &count) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!running) {
        close(stop_pipe[0]);
        close(stop_pipe[1]);
        stop_pipe[0] = stop_pipe[1] = -1;
    }
    return running;
}

void stop() noexcept {
    if (!running) return;
    const char wake = 0;
    while (write(stop_pipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
    pthread_join(reader, nullptr);
    running = false;
    close(stop_pipe[0]);
    close(stop_pipe[1]);
    stop_pipe[0] = stop_pipe[1] = -1;
}

}  // namespace console::posix::key_reader
