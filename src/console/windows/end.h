// The one end of a run. A fault, a run-time error and a control event can
// meet (two threads faulting at once, Ctrl+C during a report); the first to
// claim the end reports and ends the process, every later one stands aside.
#ifndef TAMBRO_CONSOLE_WINDOWS_END_H
#define TAMBRO_CONSOLE_WINDOWS_END_H

#include <cstdint>

namespace console::windows::end {

// Run-time error numbers raised by our own code.
constexpr std::int32_t write_failed = 305;

constexpr unsigned exit_code = 4;

enum class Claim {
    won,          // the caller ends the run
    taken,        // another thread is ending it
    taken_by_me,  // the caller is ending it already: a fault inside the end
};

Claim claim() noexcept;

// True once any end has been claimed.
bool claimed() noexcept;

// Waits for the thread that claimed the end to finish the process.
[[noreturn]] void park() noexcept;

// Where `address` lies: its offset within the loaded module (the program or
// a DLL) that holds it, the same wherever the loader put the module; outside
// every module, the address itself. Cut to 32 bits, as the report shows it.
std::uint32_t place(std::uintptr_t address) noexcept;

// How the process ends after the report. A fault leaves the process in a
// state that no DLL's shutdown code should run in.
enum class Exit { normal, at_once };

// Ends the run: the normal-end steps but the exit (cursor, colours, control
// handler), then the report for error `number` raised at `address` in one
// write whose failure is ignored, then exit code 4. The caller must have won
// the claim.
[[noreturn]] void run_error(std::int32_t number, std::uintptr_t address, Exit how) noexcept;

// Raises run-time error `number` from ordinary code: the report names the
// place of the call. When another end is already under way, waits for it.
[[noreturn]] void raise_error(std::int32_t number) noexcept;

}  // namespace console::windows::end

#endif
