/*
 * Looks once per process for an export that marks Wine; the other two functions take their
 * Wine-only paths from that answer.
 */
#include "wine.h"

namespace driver::wine {

bool running() noexcept {
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

bool reports_breakpoint() noexcept {
    BOOL wow64 = FALSE;
    return !(running() && IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
}

// The closing flush discards everything queued, real input included, so call this before sending
// any input to the next program.
void drop_reads_of_ended_programs(HANDLE console_input) noexcept {
    if (!running()) return;
    INPUT_RECORD harmless{};
    harmless.EventType = FOCUS_EVENT;
    harmless.Event.FocusEvent.bSetFocus = TRUE;
    for (int i = 0; i < 3; ++i) {
        DWORD written = 0;
        WriteConsoleInputW(console_input, &harmless, 1, &written);
        Sleep(10);
    }
    FlushConsoleInputBuffer(console_input);
}

}  // namespace driver::wine
