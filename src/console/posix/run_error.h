// The run-time error report, and the end of a run that it makes:
//
//     "\r\nRunError #<number> at <place>\r\n", exit code 4
//
// where <place> is eight upper-case hexadecimal digits: the offset, in the
// loaded image that holds it, of the code that raised the error.
#ifndef TAMBRO_CONSOLE_POSIX_RUN_ERROR_H
#define TAMBRO_CONSOLE_POSIX_RUN_ERROR_H

#include <cstddef>
#include <cstdint>

namespace console::posix::run_error {

// The report's text is console/run_error_report.h, shared with Windows.

// Run-time error numbers raised by our own code.
constexpr std::int32_t write_failed = 305;

constexpr int exit_code = 4;

// Ends the run: gives the terminal back, writes the report for an error
// raised at code address `address` in one write whose failure is ignored,
// and exits with code 4. The caller must have won the end guard.
// Async-signal-safe.
[[noreturn]] void end_run(std::int32_t number, std::uintptr_t address) noexcept;

// Raises run-time error `number` from ordinary code: the report names the
// place of the call. When another end is already under way, waits for it.
[[noreturn]] void raise_error(std::int32_t number) noexcept;

}  // namespace console::posix::run_error

#endif
