#include "posix/output.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace console::posix::output {

namespace {

enum class Ready { yes, no, failed };

// Waits up to `wait_ms` (-1: for ever) for `fd` to take a write.
Ready wait_writable(int fd, int wait_ms) noexcept {
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        const int ready = poll(&entry, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;  // a bounded wait may run a little long then
        if (ready < 0) return Ready::failed;
        if (ready == 0) return Ready::no;
        // POLLERR or POLLHUP with POLLOUT still lets the write report it.
        if ((entry.revents & POLLOUT) != 0) return Ready::yes;
        return Ready::failed;
    }
}

}  // namespace

bool write_all(int fd, const void *data, std::size_t size) noexcept {
    const auto *next = static_cast<const unsigned char *>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t written = write(fd, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_writable(fd, -1) != Ready::yes) return false;
        } else {
            return false;  // an error, or no progress at all
        }
    }
    return true;
}

bool write_once(int fd, const void *data, std::size_t size, int wait_ms) noexcept {
    if (wait_writable(fd, wait_ms) != Ready::yes) return false;
    const ssize_t written = write(fd, data, size);
    return written >= 0 && static_cast<std::size_t>(written) == size;
}

}  // namespace console::posix::output
