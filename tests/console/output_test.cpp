#include "posix/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>

#include "console.h"
#include "support.h"

namespace {

using console::posix::output::write_all;

class Pipe {
public:
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read_end = ends[0];
            write_end = ends[1];
        }
    }
    ~Pipe() {
        close_read();
        if (write_end >= 0) close(write_end);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    // Reads `size` bytes in small, slow pieces, so that the writer meets a
    // full pipe again and again.
    std::string drain(std::size_t size) const {
        std::string got;
        char buffer[4096];
        while (got.size() < size) {
            const ssize_t n = read(read_end, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            if (got.size() % 16 == 0) std::this_thread::yield();
        }
        return got;
    }

    int read_end = -1;
    int write_end = -1;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    return bytes;
}

// Larger than a pipe holds, so writes come back short or with EAGAIN.
constexpr std::size_t big = 1 << 20;

TEST(WriteAll, WaitsOnANonBlockingPipeUntilEverythingIsWritten) {
    Pipe pipe;
    fcntl(pipe.write_end, F_SETFL, fcntl(pipe.write_end, F_GETFL) | O_NONBLOCK);
    const std::string sent = pattern(big);
    std::string received;
    std::thread reader([&] { received = pipe.drain(big); });
    EXPECT_TRUE(write_all(pipe.write_end, sent.data(), sent.size()));
    reader.join();
    EXPECT_EQ(received, sent);
}

// Signals without SA_RESTART interrupt a blocked write: it comes back with a
// short count or EINTR, and the loop must carry on where it stopped.
TEST(WriteAll, ResumesAfterSignalsInterruptABlockingWrite) {
    struct sigaction quiet {
    }, old{};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    sigaction(SIGUSR1, &quiet, &old);

    Pipe pipe;
    const std::string sent = pattern(big);
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread writer([&] {
        ok = write_all(pipe.write_end, sent.data(), sent.size());
        done = true;
    });
    std::string received;
    char buffer[4096];
    while (received.size() < sent.size()) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = read(pipe.read_end, buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(received, sent);
}

TEST(WriteAll, FailsWhenTheOutputCannotTakeTheBytes) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);

    {
        Pipe reader_gone;
        reader_gone.close_read();
        EXPECT_FALSE(write_all(reader_gone.write_end, "x", 1));
    }
    {
        // Full, non-blocking, and nobody left to empty it.
        Pipe full;
        fcntl(full.write_end, F_SETFL, fcntl(full.write_end, F_GETFL) | O_NONBLOCK);
        const std::string sent = pattern(big);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            full.close_read();
        });
        EXPECT_FALSE(write_all(full.write_end, sent.data(), sent.size()));
        closer.join();
    }
    const int device_full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    EXPECT_FALSE(write_all(device_full, "x", 1));
    close(device_full);
    const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(write_all(read_only, "x", 1));
    close(read_only);
    EXPECT_TRUE(write_all(read_only, "", 0));  // nothing to write is no failure

    sigaction(SIGPIPE, &old, nullptr);
}

// The run-time error of a failed line: exit code 4, and nothing written
// after the failure (the report itself fails on the same output).
TEST(WriteOut, EndsTheRunWithCode4WhenTheReaderHasGone) {
    const auto child = console_test::run_in_child([] {
        console::start();
        Pipe gone;
        gone.close_read();
        dup2(gone.write_end, STDOUT_FILENO);
        console::write_out("TAMBRO ETO KRUTO!");
        _exit(0);  // not reached
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 4);
}

}  // namespace
