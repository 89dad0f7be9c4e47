// Bell: the eventfd by which a caller wakes a POSIX output's thread for a
// command (see hand_off.h); the thread polls it with its device's or
// server's descriptors, so that a command is seen even while it waits there.
#ifndef TAMBRO_SOUND_OUTPUTS_POSIX_BELL_H
#define TAMBRO_SOUND_OUTPUTS_POSIX_BELL_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tambro {

class Bell {
public:
    Bell() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Bell() {
        if (fd_ >= 0) ::close(fd_);
    }
    Bell(const Bell &) = delete;
    Bell &operator=(const Bell &) = delete;

    // -1 when no eventfd could be had.
    int fd() const { return fd_; }

    void ring() const noexcept {
        const std::uint64_t one = 1;
        // Cannot fail: the counter is cleared at every turn, far from its limit.
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }

    // The thread's side, once it has woken: quiet until the next ring.
    void clear() const noexcept {
        std::uint64_t rung = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd_, &rung, sizeof rung);
    }

private:
    const int fd_;
};

}  // namespace tambro

#endif
