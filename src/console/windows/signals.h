// Console control events and processor exceptions, the Windows console's
// counterparts of the POSIX signals: every one of them ends the run once.
#ifndef TAMBRO_CONSOLE_WINDOWS_SIGNALS_H
#define TAMBRO_CONSOLE_WINDOWS_SIGNALS_H

#include <cstdint>
#include <windows.h>

namespace console::windows::signals {

// Processor exceptions that nothing handles, on any thread of the process
// (the sound library's included), end the run with a run-time error report
// (fault_number()). The process's unhandled-exception filter; replaces the C
// runtime's.
void install_faults() noexcept;

// The console control handler: Ctrl+C, Ctrl+Break, closing the console,
// log-off and shut-down, all alike. On any of them the handler writes "^C"
// and the line end to standard output and leaves the event to the system's
// default handling, which ends the process.
void install_control() noexcept;

// Takes the control handler away; harmless when not installed.
void remove() noexcept;

// Reserves the stack that a report needs after a stack overflow on the
// calling thread. Call first thing on every thread of ours.
void prepare_thread() noexcept;

// The run-time error number for an exception code: run_error.h's table,
// any other code as itself, a signed number.
std::int32_t fault_number(DWORD code) noexcept;

}  // namespace console::windows::signals

#endif
