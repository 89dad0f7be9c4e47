// The pure parts of the Windows console services, as tables: which input
// events count as key presses, the exception table, the report's text.
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver/check.h"
#include "run_error.h"
#include "windows/key_decoder.h"
#include "windows/signals.h"

namespace {

// The virtual key code, character and control-key state stay zero, so a case here can differ from
// another only in scan code, direction and repeat count.
INPUT_RECORD key_event(WORD scan, bool down, WORD repeat = 1) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    event.Event.KeyEvent.wVirtualScanCode = scan;
    event.Event.KeyEvent.wRepeatCount = repeat;
    return event;
}

// Everything but the type stays zero, so such an event has to be turned down by its type alone.
INPUT_RECORD other_event(WORD type) {
    INPUT_RECORD event{};
    event.EventType = type;
    return event;
}

// Press events count unless the scan code is one of the modifier or lock keys in the table;
// releases and the other event types do not. A repeat count of 5 still gives a plain yes, and scan
// code 0 counts, so a key is not rejected for lacking a code.
void key_presses() {
    using console::windows::counts_as_key_press;
    const struct {
        const char *name;
        INPUT_RECORD event;
        bool counts;
    } events[] = {
        {"A down", key_event(0x1E, true), true},
        {"A up", key_event(0x1E, false), false},
        {"A down, repeated 5 times", key_event(0x1E, true, 5), true},
        {"Escape down", key_event(0x01, true), true},
        {"Left Shift down", key_event(0x2A, true), false},
        {"Right Shift down", key_event(0x36, true), false},
        {"Ctrl down", key_event(0x1D, true), false},
        {"Alt down", key_event(0x38, true), false},
        {"Caps Lock down", key_event(0x3A, true), false},
        {"Num Lock down", key_event(0x45, true), false},
        {"Scroll Lock down", key_event(0x46, true), false},
        {"a key with no scan code", key_event(0, true), true},
        {"mouse", other_event(MOUSE_EVENT), false},
        {"focus", other_event(FOCUS_EVENT), false},
        {"menu", other_event(MENU_EVENT), false},
        {"window size", other_event(WINDOW_BUFFER_SIZE_EVENT), false},
    };
    for (const auto &item : events) {
        CHECK(counts_as_key_press(item.event) == item.counts, item.name);
    }
}

// Exceptions with no run-time error number of their own are expected to keep their 32 bits, read
// as signed. An illegal instruction is 0xC000001D, or 3221225501; less 4294967296 that gives
// -1073741795. The last two rows hold codes outside the named ones to the same rule, with the top
// bit set and clear.
void fault_numbers() {
    const struct {
        DWORD code;
        std::int32_t number;
    } exceptions[] = {
        {EXCEPTION_INT_DIVIDE_BY_ZERO, 200},
        {EXCEPTION_FLT_DIVIDE_BY_ZERO, 200},
        {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, 201},
        {EXCEPTION_STACK_OVERFLOW, 202},
        {EXCEPTION_FLT_OVERFLOW, 205},
        {EXCEPTION_FLT_UNDERFLOW, 206},
        {EXCEPTION_FLT_INVALID_OPERATION, 207},
        {EXCEPTION_INT_OVERFLOW, 215},
        {EXCEPTION_ACCESS_VIOLATION, 216},
        {EXCEPTION_BREAKPOINT, 305},
        {EXCEPTION_ILLEGAL_INSTRUCTION, -1073741795},
        {EXCEPTION_FLT_INEXACT_RESULT, -1073741681},
        {0xE06D7363, -529697949},
        {0x00000001, 1},
    };
    for (const auto &item : exceptions) {
        const std::int32_t got = console::windows::signals::fault_number(item.code);
        CHECK(got == item.number, "exception " + std::to_string(item.code) + " gave " + std::to_string(got));
    }
}

// The number is expected as signed decimal and the place as eight upper-case hex digits, padded
// with zeros: 0x1A2B becomes 00001A2B. INT32_MIN has its own row because its magnitude does not
// fit in an int32_t, so a formatter that simply negates it would overflow.
void reports() {
    const struct {
        std::int32_t number;
        std::uint32_t place;
        const char *text;
    } cases[] = {
        {305, 0x1A2B, "\r\nRunError #305 at 00001A2B\r\n"},
        {0, 0, "\r\nRunError #0 at 00000000\r\n"},
        {-1073741795, 0xFFFFFFFF, "\r\nRunError #-1073741795 at FFFFFFFF\r\n"},
        {INT32_MIN, 0x80000000, "\r\nRunError #-2147483648 at 80000000\r\n"},
    };
    for (const auto &item : cases) {
        char buffer[console::run_error_report_capacity];
        // The text is compared by the returned length, so the formatter need not end it with a
        // NUL.
        const std::size_t length = console::format_run_error_report(buffer, item.number, item.place);
        CHECK(std::string(buffer, length) == item.text, driver::shown(item.text));
    }
}

}  // namespace

int main() {
    driver::run_case("which input events count as key presses", key_presses);
    driver::run_case("the run-time error number of each exception", fault_numbers);
    driver::run_case("the report's text", reports);
    return driver::failures() == 0 ? 0 : 1;
}
