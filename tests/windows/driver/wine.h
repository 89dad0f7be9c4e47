// Every known difference of Wine from Windows that these tests meet, kept in
// this one place. The tests assert the Windows behaviour wherever Wine
// matches it; where it does not, they take Wine's value from here when they
// run under Wine, and the README lists what only a real Windows machine can
// confirm.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_WINE_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_WINE_H

#include <windows.h>

namespace driver::wine {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool running() noexcept;

// A process that a console control event ends gets the status
// STATUS_CONTROL_C_EXIT on Windows; Wine 8 ends it with 0.
constexpr DWORD windows_control_exit = 0xC000013A;
constexpr DWORD wine_control_exit = 0;
inline DWORD control_exit() noexcept { return running() ? wine_control_exit : windows_control_exit; }

// GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, ...) fails under Wine 8 with
// ERROR_INVALID_HANDLE, for the whole console and for one group alike; only
// Ctrl+C can be sent there. Ctrl+Break is checked on Windows alone.
inline bool can_send_ctrl_break() noexcept { return !running(); }

// Wine 8 does not honour SetThreadStackGuarantee: a stack overflow leaves
// the exception dispatcher about one page, too little to reach the process's
// filter, and Wine ends the faulting thread without a report (the process
// lives on with its other threads). Checked on Windows alone.
inline bool reports_stack_overflow() noexcept { return !running(); }

// Wine 8 runs a 32-bit program on its 64-bit loader in its experimental
// WoW64 mode, where a breakpoint instruction fails inside Wine's own signal
// handling ("nested exception on signal stack"): no exception reaches the
// process, which ends without a report. Checked on Windows, and in a 64-bit
// build, alone.
bool reports_breakpoint() noexcept;

// Sound: Wine's driver between WASAPI and the sound server now and then
// drops a period (a gap of 10 to 15 ms, anywhere in the sound) while the
// engine buffer that tambro fills stays full. real_sound.py therefore
// judges a loop at its seams, not over its whole length.

// Wine 8's driver to the sound server cannot end a process whose stream
// waits on a server that is stopped (SIGSTOP): the stream's own timer thread
// outlives the driver's teardown at the process's end and faults there, in
// Wine's Unix code, with no Windows exception. The program has ended by then
// (ExitProcess has set its exit code), but the Unix process dies of SIGSEGV,
// whatever the program did before: with tambro.dll of any version, with or
// without TAMBRO_Free. real_sound.py's key-while-held case therefore takes
// that end, with nothing printed, as Wine's rendering of exit code 0.

// The loader's status when tambro.dll is missing: STATUS_DLL_NOT_FOUND on
// both.
constexpr DWORD dll_not_found_exit = 0xC0000135;

// Under Wine 8 a ReadConsoleInput still blocked when its process ends stays
// pending in the console and takes the next input event, which is then lost
// to the next program; Windows cancels it with the process. After each run
// this feeds such reads harmless focus events and empties the queue again.
// On Windows it does nothing.
void drop_reads_of_ended_programs(HANDLE console_input) noexcept;

}  // namespace driver::wine

#endif
