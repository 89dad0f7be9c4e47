#include "posix/terminal.h"

#include <atomic>
#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace console::posix::terminal {

namespace {

termios saved{};
// Set before the terminal is changed, so that an end at any moment after
// the change finds something to restore; cleared by the one restore.
std::atomic<bool> taken{false};

// Changing the terminal from the background stops the process with SIGTTOU;
// blocked, the change goes through. We can be pushed to the background
// after start-up (a job-control stop and `bg`), and an end must not stop.
class TtouBlocked {
public:
    TtouBlocked() noexcept {
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &ttou, &old_);
    }
    ~TtouBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    TtouBlocked(const TtouBlocked&) = delete;
    TtouBlocked& operator=(const TtouBlocked&) = delete;

private:
    sigset_t old_{};
};

// TCSANOW and a separate flush rather than TCSAFLUSH: TCSAFLUSH first waits
// for the output to drain, which never happens on a terminal nobody reads.
bool set_and_flush(const termios& attributes) noexcept {
    TtouBlocked blocked;
    const bool set = tcsetattr(STDIN_FILENO, TCSANOW, &attributes) == 0;
    tcflush(STDIN_FILENO, TCIFLUSH);
    return set;
}

}  // namespace

bool take() noexcept {
    // Reading the terminal from the background would stop us with SIGTTIN.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return false;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;

    termios keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON);
    // Ctrl+Z is a key here; with ISIG on it would stop the process and
    // hand the terminal back to the shell in this state.
    keys.c_cc[VSUSP] = _POSIX_VDISABLE;
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;

    taken.store(true);
    if (!set_and_flush(keys)) {
        restore();
        return false;
    }
    return true;
}

void restore() noexcept {
    if (!taken.exchange(false)) return;
    set_and_flush(saved);
}

}  // namespace console::posix::terminal
