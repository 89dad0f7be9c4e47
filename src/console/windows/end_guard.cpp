#include "windows/end.h"

#include <atomic>
#include <windows.h>

#include "run_error.h"
#include "windows/control.h"
#include "windows/output.h"
#include "windows/terminal.h"

namespace console::windows::end {

namespace {

// The id of the thread that claimed the end; 0 while none has. Windows
// never gives a thread the id 0.
std::atomic<DWORD> owner{0};

}  // namespace

Claim claim() noexcept {
    const DWORD me = GetCurrentThreadId();
    DWORD expected = 0;
    if (owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel)) return Claim::won;
    return expected == me ? Claim::taken_by_me : Claim::taken;
}

bool claimed() noexcept { return owner.load(std::memory_order_acquire) != 0; }

void park() noexcept {
    for (;;) Sleep(INFINITE);
}

std::uint32_t place(std::uintptr_t address) noexcept {
    // The allocation that holds an image's code starts at the image's base.
    // VirtualQuery takes no lock, unlike the loader's own look-ups.
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) == sizeof region &&
        region.Type == MEM_IMAGE && region.AllocationBase != nullptr) {
        address -= reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    }
    return static_cast<std::uint32_t>(address);
}

void run_error(std::int32_t number, std::uintptr_t address, Exit how) noexcept {
    screen::restore();
    control::remove();
    char report[run_error_report_capacity];
    const std::size_t length = format_run_error_report(report, number, place(address));
    (void)output::write_all(output::standard_output(), report, length);
    if (how == Exit::at_once) TerminateProcess(GetCurrentProcess(), exit_code);
    ExitProcess(exit_code);
}

// Not inlined, so that the return address lies in the code that raised it.
__attribute__((noinline)) void raise_error(std::int32_t number) noexcept {
    // One byte back: inside the call instruction, which addr2line then
    // places on the raising line rather than the next one.
    const auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
    if (claim() == Claim::taken) park();
    run_error(number, address, Exit::normal);
}

}  // namespace console::windows::end
