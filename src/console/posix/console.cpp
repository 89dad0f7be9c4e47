// The console services on a POSIX terminal.
#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "end_guard.h"
#include "posix/job_control.h"
#include "posix/key_reader.h"
#include "posix/output.h"
#include "posix/signals.h"
#include "posix/terminal.h"
#include "run_error.h"

namespace console {

namespace {

// Written only by the key reader; the poll compares it with zero.
std::atomic<std::uint32_t> key_count{0};

// A closed standard descriptor would be handed out by the next open (the
// sound library's file, say), and our output would land in that file. Held
// open read-only on /dev/null, a closed stdout still fails every write.
void hold_standard_descriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) close(held);
    }
}

void ignore_sigpipe() noexcept {
    // A write to a pipe whose reader has gone then fails as a write, and
    // ends the run through the report instead of killing us on the spot.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

void start() {
    hold_standard_descriptors();
    ignore_sigpipe();
    posix::signals::prepare_thread();
    // Handlers first: any end from here on finds the restore ready.
    posix::signals::install();
    posix::job_control::install();
    // Not our terminal: no reader at all, so nothing is counted and the
    // wait costs nothing. In the background the terminal is not taken yet:
    // the reader takes it on the continue that brings us to the foreground.
    if (!posix::terminal::controlling()) return;
    posix::terminal::take();
    if (!posix::key_reader::start(key_count)) {
        posix::terminal::restore();  // no keys either way: at least leave echo on
    }
}

void write_out(std::string_view bytes) {
    // Another thread is ending the run: its report must be the last output.
    if (end_guard::claimed()) end_guard::park();
    if (!posix::output::write_all(STDOUT_FILENO, bytes.data(), bytes.size())) {
        run_error::raise_error(run_error::write_failed);
    }
}

bool key_pressed() noexcept { return key_count.load(std::memory_order_acquire) != 0; }

void pause(std::chrono::milliseconds length) {
    // An absolute deadline, so that a signal that interrupts the sleep does
    // not shorten (or lengthen) it.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto total_ns = std::chrono::nanoseconds(length).count() + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void finish() {
    // The reader goes first, so that nothing reads the shell's input once the
    // terminal is back in its hands.
    posix::key_reader::stop();
    posix::terminal::restore();
    posix::job_control::remove();
    posix::signals::remove();
}

}  // namespace console
