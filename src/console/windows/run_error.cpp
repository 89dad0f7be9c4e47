// The end of a run by a run-time error, on the Windows console.
#include "run_error.h"

#include <windows.h>

#include "end_guard.h"
#include "windows/image_place.h"
#include "windows/output.h"
#include "windows/signals.h"
#include "windows/terminal.h"

namespace console::run_error {

void end_run(std::int32_t number, std::uintptr_t address, Exit how) noexcept {
    windows::terminal::restore();
    windows::signals::remove();
    char report[run_error_report_capacity];
    const std::size_t length = format_run_error_report(report, number, windows::image_place(address));
    (void)windows::output::write_all(windows::output::standard_output(), report, length);
    if (how == Exit::at_once) TerminateProcess(GetCurrentProcess(), exit_code);
    ExitProcess(exit_code);
}

// Not inlined, so that the return address lies in the code that raised it.
__attribute__((noinline)) void raise_error(std::int32_t number) noexcept {
    // One byte back: inside the call instruction, which addr2line then
    // places on the raising line rather than the next one.
    const auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
    if (end_guard::claim() == end_guard::Claim::taken) end_guard::park();
    end_run(number, address, Exit::normal);
}

}  // namespace console::run_error
