#include "windows/signals.h"

#include "windows/end.h"
#include "windows/terminal.h"

namespace console::windows::exceptions {

namespace {

// Enough for the filter, the report and the console calls of the end, after
// the guard page is gone.
constexpr ULONG stack_kept_for_overflow = 32 * 1024;

LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
    switch (end::claim()) {
    case end::Claim::won:
        break;
    case end::Claim::taken:
        end::park();
    case end::Claim::taken_by_me:
        // A fault inside our own end: give up on the report, not on the
        // colours.
        screen::restore();
        TerminateProcess(GetCurrentProcess(), end::exit_code);
        end::park();
    }
    const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
    const DWORD code = record != nullptr ? record->ExceptionCode : 0;
    const auto address = record != nullptr ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0;
    end::run_error(error_number(code), address, end::Exit::at_once);
}

// The C runtime runs main inside a filter of its own that resumes a few
// exceptions silently, so on the main thread they would never reach ours:
// array bounds, integer overflow, misaligned data, the x87 stack check. A
// vectored handler takes exactly these, first; every other exception goes
// the usual way, so that code which handles its own keeps them. (The
// runtime also resumes an invalid handle, which only a debugger raises:
// that stays with the debugger.)
LONG WINAPI on_resumed_by_runtime(EXCEPTION_POINTERS* info) {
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

}  // namespace

void install() noexcept {
    SetUnhandledExceptionFilter(on_exception);
    AddVectoredExceptionHandler(0, on_resumed_by_runtime);
    // No dialog box, whatever the system would otherwise show.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void prepare_thread() noexcept {
    ULONG size = stack_kept_for_overflow;
    SetThreadStackGuarantee(&size);
}

std::int32_t error_number(DWORD code) noexcept {
    switch (code) {
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        return 200;
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return 201;
    case EXCEPTION_STACK_OVERFLOW:
        return 202;
    case EXCEPTION_FLT_OVERFLOW:
        return 205;
    case EXCEPTION_FLT_UNDERFLOW:
        return 206;
    case EXCEPTION_FLT_INVALID_OPERATION:
        return 207;
    case EXCEPTION_INT_OVERFLOW:
        return 215;
    case EXCEPTION_ACCESS_VIOLATION:
        return 216;
    case EXCEPTION_BREAKPOINT:
        return 305;
    default:
        return static_cast<std::int32_t>(code);
    }
}

}  // namespace console::windows::exceptions
