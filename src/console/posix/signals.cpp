#include "posix/signals.h"

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <ucontext.h>
#include <unistd.h>

#include "common/posix/alternate_stack.h"
#include "common/posix/fault_signals.h"
#include "end_guard.h"
#include "posix/output.h"
#include "posix/terminal.h"
#include "run_error.h"

namespace console::posix::signals {

namespace {

constexpr int control_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
using common::posix::fault_signals;

struct Saved {
    int signal;
    struct sigaction action;
    bool installed;
};
Saved saved_actions[std::size(control_signals) + std::size(fault_signals)];

// A fault this close to the interrupted stack pointer is the stack running
// into its guard page; a stray pointer lands far away from it.
constexpr std::uintptr_t stack_overflow_reach = 64 * 1024;

constexpr std::size_t alternate_stack_size = 64 * 1024;
thread_local common::posix::AlternateStack alternate_stack;

// --- Signal handlers: async-signal-safe code only from here on. ---

struct Registers {
    std::uintptr_t pc = 0;
    std::uintptr_t sp = 0;
};

Registers registers(const void *context) noexcept {
    Registers out;
    if (context == nullptr) return out;
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    out.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    out.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    out.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
    out.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    out.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    out.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#elif defined(__arm__)
    out.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.arm_pc);
    out.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.arm_sp);
#elif defined(__riscv)
    out.pc = static_cast<std::uintptr_t>(uc->uc_mcontext.__gregs[REG_PC]);
    out.sp = static_cast<std::uintptr_t>(uc->uc_mcontext.__gregs[REG_SP]);
#else
    // Without them every report would say "at 00000000" and a stack overflow
    // would pass for a stray pointer.
#error "registers(): say where this CPU's ucontext keeps the program counter and the stack pointer"
#endif
    return out;
}

bool is_stack_overflow(int signal, const siginfo_t *info, const Registers &regs) noexcept {
    if (signal != SIGSEGV || info == nullptr || info->si_code <= 0 || regs.sp == 0) return false;
    const auto fault = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t low = regs.sp > stack_overflow_reach ? regs.sp - stack_overflow_reach : 0;
    return fault >= low && fault - low < 2 * stack_overflow_reach;
}

void on_fault(int signal, siginfo_t *info, void *context) {
    switch (end_guard::claim()) {
    case end_guard::Claim::won:
        break;
    case end_guard::Claim::taken:
        end_guard::park();
    case end_guard::Claim::taken_by_me:
        // A fault inside our own end: give up on the report, not on the
        // terminal.
        terminal::restore();
        _exit(run_error::exit_code);
    }
    const Registers regs = registers(context);
    const int code = info != nullptr ? info->si_code : 0;
    run_error::end_run(fault_number(signal, code, is_stack_overflow(signal, info, regs)), regs.pc,
                       run_error::Exit::at_once);
}

void on_control(int signal, siginfo_t *, void *) {
    if (end_guard::claim() != end_guard::Claim::won) return;  // the run is ending already
    (void)output::write_once(STDOUT_FILENO, "^C", 2, output::end_wait_ms);
    (void)output::write_once(STDOUT_FILENO, "\r\n", 2, output::end_wait_ms);
    terminal::restore();

    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal);
    _exit(128 + signal);  // only if the default action did not end us
}

// --- End of async-signal-safe code. ---

enum class Kind { control, fault };

void install_one(Saved &slot, int signal, Kind kind) {
    slot.signal = signal;
    slot.installed = false;
    if (sigaction(signal, nullptr, &slot.action) != 0) return;
    // A control signal ignored by whoever started us (nohup, a background
    // job of a shell without job control) stays ignored.
    if (kind == Kind::control && slot.action.sa_handler == SIG_IGN) return;

    struct sigaction action {};
    if (kind == Kind::control) {
        action.sa_sigaction = on_control;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    } else {
        // SA_NODEFER: a fault inside the fault handler comes back to it (and
        // ends the run) instead of killing the process with the terminal raw.
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    }
    // No control signal in the middle of an end on this thread; the end
    // guard orders the other threads.
    control_set(action.sa_mask);
    slot.installed = sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

void install() noexcept {
    std::size_t slot = 0;
    for (const int signal : control_signals) install_one(saved_actions[slot++], signal, Kind::control);
    for (const int signal : fault_signals) install_one(saved_actions[slot++], signal, Kind::fault);
}

void remove() noexcept {
    for (Saved &slot : saved_actions) {
        if (slot.installed) sigaction(slot.signal, &slot.action, nullptr);
        slot.installed = false;
    }
}

void prepare_thread() noexcept {
    if (alternate_stack.memory != nullptr) return;
    alternate_stack = common::posix::open_alternate_stack(alternate_stack_size);
}

void release_thread() noexcept { common::posix::close_alternate_stack(alternate_stack); }

void control_set(sigset_t &set) noexcept {
    sigemptyset(&set);
    for (const int signal : control_signals) sigaddset(&set, signal);
}

std::int32_t fault_number(int signal, int code, bool stack_overflow) noexcept {
    switch (signal) {
    case SIGSEGV:
    case SIGBUS:
        return stack_overflow ? run_error::stack_overflow : run_error::access_violation;
    case SIGTRAP:
        return run_error::breakpoint;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
        case FPE_FLTDIV:
            return run_error::division_by_zero;
        case FPE_FLTSUB:
            return run_error::array_bounds;
        case FPE_FLTOVF:
            return run_error::float_overflow;
        case FPE_FLTUND:
            return run_error::float_underflow;
        case FPE_FLTINV:
            return run_error::float_invalid;
        case FPE_INTOVF:
            return run_error::integer_overflow;
        default:
            return SIGFPE;
        }
    default:
        return signal;
    }
}

}  // namespace console::posix::signals
