#include "posix/terminal.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <termios.h>
#include <unistd.h>

#include "common/posix/fault_signals.h"

namespace console::posix::terminal {

namespace {

enum class State : int {
    untouched,   // never taken: nothing saved yet
    held,        // ours, in the key mode
    given_back,  // as it was found, until taken again
    ended,       // as it was found, for good
};

// Written once, by the first take; read by every later change.
termios saved{};
termios keys{};
bool have_saved = false;
// Set to held before the terminal is changed, so that an end at any moment
// after the change finds something to restore.
std::atomic<State> state{State::untouched};

// The thread that is changing the terminal; 0 while nobody is.
std::atomic<pid_t> changer{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "used from signal handlers");

// One change at a time, whichever threads and handlers ask: a take on the
// key reader must not land after the restore of an end on another thread.
// The holder's asynchronous signals are blocked, so that no handler of ours
// runs on it in the middle of a change, and SIGTTOU among them: changing
// the terminal from the background would otherwise stop the process (after
// a job-control stop and `bg`, an end must still go through). A fault can
// still come, and it then goes ahead on the same thread: it ends the
// process anyway.
class Change {
public:
    Change() noexcept {
        common::posix::block_all_but_faults(old_mask_);

        const pid_t me = gettid();
        pid_t expected = 0;
        while (!changer.compare_exchange_strong(expected, me)) {
            if (expected == me) {
                nested_ = true;
                return;
            }
            expected = 0;
            // The holder is between two system calls: a moment at most.
            const timespec nap{0, 100'000};
            nanosleep(&nap, nullptr);
        }
    }
    ~Change() {
        if (!nested_) changer.store(0);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    Change(const Change &) = delete;
    Change &operator=(const Change &) = delete;

private:
    sigset_t old_mask_{};
    bool nested_ = false;
};

// TCSANOW and a separate flush rather than TCSAFLUSH: TCSAFLUSH first waits
// for the output to drain, which never happens on a terminal nobody reads.
bool set_and_flush(const termios &attributes) noexcept {
    const bool set = tcsetattr(STDIN_FILENO, TCSANOW, &attributes) == 0;
    tcflush(STDIN_FILENO, TCIFLUSH);
    return set;
}

bool save_once() noexcept {
    if (have_saved) return true;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    keys = saved;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    keys.c_iflag &= ~static_cast<tcflag_t>(IXON);
    // Ctrl+Z is a key here; with ISIG on it would stop the process and
    // hand the terminal back to the shell in this state.
    keys.c_cc[VSUSP] = _POSIX_VDISABLE;
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    have_saved = true;
    return true;
}

void put_back(State next) noexcept {
    if (state.load() == State::held) set_and_flush(saved);
    state.store(next);
}

}  // namespace

bool controlling() noexcept { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) >= 0; }

bool in_background() noexcept {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground >= 0 && foreground != getpgrp();
}

bool take() noexcept {
    const Change change;
    if (state.load() == State::ended) return false;
    // Reading the terminal from the background would stop us with SIGTTIN.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) {
        // Stopped without a word (SIGSTOP) and continued in the background:
        // the shell has put its own settings back and owns the terminal.
        if (state.load() == State::held) state.store(State::given_back);
        return false;
    }
    if (!save_once()) return false;
    // Also when held already: a shell may have reset the terminal while we
    // were stopped by a signal that cannot be caught.
    const State before = state.exchange(State::held);
    if (!set_and_flush(keys)) {
        set_and_flush(saved);
        state.store(before == State::untouched ? State::untouched : State::given_back);
        return false;
    }
    return true;
}

bool held() noexcept { return state.load() == State::held; }

void give_back() noexcept {
    const Change change;
    if (state.load() == State::held) put_back(State::given_back);
}

void restore() noexcept {
    const Change change;
    put_back(State::ended);
}

}  // namespace console::posix::terminal
