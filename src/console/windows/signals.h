// Processor exceptions that nothing handles, on any thread of the process
// (the sound library's included), end the run with a run-time error report.
#ifndef TAMBRO_CONSOLE_WINDOWS_EXCEPTIONS_H
#define TAMBRO_CONSOLE_WINDOWS_EXCEPTIONS_H

#include <cstdint>
#include <windows.h>

namespace console::windows::exceptions {

// The process's unhandled-exception filter; replaces the C runtime's.
void install() noexcept;

// Reserves the stack that a report needs after a stack overflow on the
// calling thread. Call first thing on every thread of ours.
void prepare_thread() noexcept;

// The run-time error number for an exception code: the table of the
// report, any other code as itself, a signed number.
std::int32_t error_number(DWORD code) noexcept;

}  // namespace console::windows::exceptions

#endif
