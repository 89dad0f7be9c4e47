#include "windows/control.h"

#include <atomic>
#include <windows.h>

#include "windows/end.h"
#include "windows/output.h"

namespace console::windows::control {

namespace {

std::atomic<bool> installed{false};

// Runs on a thread the system starts for the event.
BOOL WINAPI on_control(DWORD) {
    // The run is ending already (a report under way): that end finishes it.
    if (end::claim() != end::Claim::won) end::park();
    const HANDLE out = output::standard_output();
    (void)output::write_all(out, "^C", 2);
    (void)output::write_all(out, "\r\n", 2);
    // Not handled: the next handler, in the end the system's own, ends the
    // process with the status of the event.
    return FALSE;
}

}  // namespace

void install() noexcept {
    if (SetConsoleCtrlHandler(on_control, TRUE) != FALSE) installed.store(true);
}

void remove() noexcept {
    if (installed.exchange(false)) SetConsoleCtrlHandler(on_control, FALSE);
}

}  // namespace console::windows::control
