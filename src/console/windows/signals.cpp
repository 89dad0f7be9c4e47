#include "windows/signals.h"

#include <atomic>

#include "common/windows/stack_guarantee.h"
#include "end_guard.h"
#include "run_error.h"
#include "windows/output.h"
#include "windows/terminal.h"

namespace console::windows::signals {

namespace {

std::atomic<bool> control_installed{false};

LONG WINAPI on_exception(EXCEPTION_POINTERS *info) {
    switch (end_guard::claim()) {
    case end_guard::Claim::won:
        break;
    case end_guard::Claim::taken:
        end_guard::park();
    case end_guard::Claim::taken_by_me:
        // A fault inside our own end: give up on the report, not on the
        // colours.
        terminal::restore();
        TerminateProcess(GetCurrentProcess(), run_error::exit_code);
        end_guard::park();
    }
    const EXCEPTION_RECORD *record = info != nullptr ? info->ExceptionRecord : nullptr;
    const DWORD code = record != nullptr ? record->ExceptionCode : 0;
    const auto address = record != nullptr ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0;
    run_error::end_run(fault_number(code), address, run_error::Exit::at_once);
}

// The C runtime runs main inside a filter of its own that resumes a few
// exceptions silently, so on the main thread they would never reach ours:
// array bounds, integer overflow, misaligned data, the x87 stack check. A
// vectored handler takes exactly these, first; every other exception goes
// the usual way, so that code which handles its own keeps them. (The
// runtime also resumes an invalid handle, which only a debugger raises:
// that stays with the debugger.)
LONG WINAPI on_resumed_by_runtime(EXCEPTION_POINTERS *info) {
    if (info == nullptr || info->ExceptionRecord == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    switch (info->ExceptionRecord->ExceptionCode) {
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_STACK_CHECK:
        return on_exception(info);
    default:
        return EXCEPTION_CONTINUE_SEARCH;
    }
}

// Runs on a thread the system starts for the event.
BOOL WINAPI on_control(DWORD) {
    // The run is ending already (a report under way): that end finishes it.
    if (end_guard::claim() != end_guard::Claim::won) end_guard::park();
    const HANDLE out = output::standard_output();
    (void)output::write_all(out, "^C", 2);
    (void)output::write_all(out, "\r\n", 2);
    // Not handled: the next handler, in the end the system's own, ends the
    // process with the status of the event.
    return FALSE;
}

}  // namespace

void install_faults() noexcept {
    SetUnhandledExceptionFilter(on_exception);
    AddVectoredExceptionHandler(0, on_resumed_by_runtime);
    // No dialog box, whatever the system would otherwise show.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void install_control() noexcept {
    if (SetConsoleCtrlHandler(on_control, TRUE) != FALSE) control_installed.store(true);
}

void remove() noexcept {
    if (control_installed.exchange(false)) SetConsoleCtrlHandler(on_control, FALSE);
}

void prepare_thread() noexcept { common::windows::keep_stack_for_overflow(); }

std::int32_t fault_number(DWORD code) noexcept {
    switch (code) {
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        return run_error::division_by_zero;
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return run_error::array_bounds;
    case EXCEPTION_STACK_OVERFLOW:
        return run_error::stack_overflow;
    case EXCEPTION_FLT_OVERFLOW:
        return run_error::float_overflow;
    case EXCEPTION_FLT_UNDERFLOW:
        return run_error::float_underflow;
    case EXCEPTION_FLT_INVALID_OPERATION:
        return run_error::float_invalid;
    case EXCEPTION_INT_OVERFLOW:
        return run_error::integer_overflow;
    case EXCEPTION_ACCESS_VIOLATION:
        return run_error::access_violation;
    case EXCEPTION_BREAKPOINT:
        return run_error::breakpoint;
    default:
        return static_cast<std::int32_t>(code);
    }
}

}  // namespace console::windows::signals
