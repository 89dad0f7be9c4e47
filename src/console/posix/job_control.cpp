#include "posix/job_control.h"

#include <cerrno>

#include "end_guard.h"
#include "posix/key_reader.h"
#include "posix/signals.h"
#include "posix/terminal.h"

namespace console::posix::job_control {

namespace {

struct Saved {
    struct sigaction action;
    bool installed;
};
Saved saved_stop{};
Saved saved_continue{};

// --- Signal handlers: async-signal-safe code only from here on. ---

// Stops the process as SIGTSTP's default action does, and returns once it
// is continued. In an orphaned process group the kernel discards the stop,
// and this returns at once.
void stop_by_default() noexcept {
    struct sigaction fallback {
    }, ours{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGTSTP, &fallback, &ours);
    sigset_t just_this, old;
    sigemptyset(&just_this);
    sigaddset(&just_this, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &just_this, &old);
    raise(SIGTSTP);  // the stop happens on the way out of this call
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGTSTP, &ours, nullptr);
}

void on_stop(int, siginfo_t *, void *) {
    if (end_guard::claimed()) return;  // the run is ending: no stop halfway
    const int saved_errno = errno;
    // The shell and the user see their own settings while we are stopped.
    terminal::give_back();
    stop_by_default();
    // Continued (or never stopped): the reader takes the terminal again
    // when we are in the foreground.
    key_reader::continued();
    errno = saved_errno;
}

// Also after a SIGSTOP, which no handler sees: the shell has put its own
// settings back meanwhile.
void on_continue(int, siginfo_t *, void *) { key_reader::continued(); }

// --- End of async-signal-safe code. ---

void install_one(Saved &slot, int signal, void (*handler)(int, siginfo_t *, void *)) {
    slot.installed = false;
    if (sigaction(signal, nullptr, &slot.action) != 0) return;
    // Whoever started us with the stop ignored wanted no stop.
    if (signal == SIGTSTP && slot.action.sa_handler == SIG_IGN) return;

    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    // Neither a control signal nor the other job-control one in the middle
    // of a stop or a continue on this thread.
    signals::control_set(action.sa_mask);
    add_signals(action.sa_mask);
    slot.installed = sigaction(signal, &action, nullptr) == 0;
}

void remove_one(Saved &slot, int signal) {
    if (slot.installed) sigaction(signal, &slot.action, nullptr);
    slot.installed = false;
}

}  // namespace

void install() noexcept {
    install_one(saved_stop, SIGTSTP, on_stop);
    install_one(saved_continue, SIGCONT, on_continue);
}

void remove() noexcept {
    remove_one(saved_stop, SIGTSTP);
    remove_one(saved_continue, SIGCONT);
}

void add_signals(sigset_t &set) noexcept {
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
}

}  // namespace console::posix::job_control
