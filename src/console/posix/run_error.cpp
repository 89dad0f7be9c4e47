// The end of a run by a run-time error, on a POSIX terminal.
#include "run_error.h"

#include <unistd.h>

#include "end_guard.h"
#include "posix/image_place.h"
#include "posix/output.h"
#include "posix/terminal.h"

namespace console::run_error {

void end_run(std::int32_t number, std::uintptr_t address, Exit) noexcept {
    posix::terminal::restore();
    char report[run_error_report_capacity];
    const std::size_t length = format_run_error_report(report, number, posix::image_place(address));
    (void)posix::output::write_once(STDOUT_FILENO, report, length, posix::output::end_wait_ms);
    _exit(exit_code);
}

// Not inlined, so that the return address lies in the code that raised it.
__attribute__((noinline)) void raise_error(std::int32_t number) noexcept {
    // One byte back: inside the call instruction, which addr2line then
    // places on the raising line rather than the next one.
    const auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
    switch (end_guard::claim()) {
    case end_guard::Claim::won:
    case end_guard::Claim::taken_by_me:
        end_run(number, address, Exit::normal);
    case end_guard::Claim::taken:
        end_guard::park();
    }
    end_guard::park();
}

}  // namespace console::run_error
