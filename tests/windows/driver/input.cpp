/*
 * Builds console input records and writes them to the queue of the driver's console. The builders
 * start from a zeroed record, set EventType and fill only the union member that belongs to that
 * type. Callers gather the records in a vector and pass it to inject, which writes them through
 * the handle from console_input. Run hands that same handle to the program as its standard input,
 * so injected records reach it like real input.
 */
#include "input.h"

#include <stdexcept>

namespace driver {

namespace {

// Inherited: every run takes the queue as its standard input.
SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

}  // namespace

HANDLE console_input() {
    // Opened on the first call and kept for the life of the driver. CONIN$ reaches the console
    // even when the driver's own standard input is redirected, and writing events needs
    // GENERIC_WRITE.
    static HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
    return in;
}

void inject(const std::vector<INPUT_RECORD> &events) {
    DWORD written = 0;
    // A partial write counts as a failure too, since a case with half its events would test
    // something else.
    if (WriteConsoleInputW(console_input(), events.data(), static_cast<DWORD>(events.size()), &written) == FALSE ||
        written != events.size()) {
        throw std::runtime_error("WriteConsoleInputW failed");
    }
}

INPUT_RECORD key(WORD virtual_key, WORD scan_code, wchar_t character, bool down, DWORD state, WORD repeat) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    KEY_EVENT_RECORD &k = event.Event.KeyEvent;
    k.bKeyDown = down ? TRUE : FALSE;
    // One record can stand for several presses: a repeat of 5 is a held key reported once.
    k.wRepeatCount = repeat;
    k.wVirtualKeyCode = virtual_key;
    k.wVirtualScanCode = scan_code;
    k.uChar.UnicodeChar = character;
    k.dwControlKeyState = state;
    return event;
}

// Both records carry the same `state`, so the key-up of Shift still shows SHIFT_PRESSED.
std::vector<INPUT_RECORD> press(WORD virtual_key, WORD scan_code, wchar_t character, DWORD state) {
    return {key(virtual_key, scan_code, character, true, state), key(virtual_key, scan_code, character, false, state)};
}

INPUT_RECORD mouse_moved() {
    INPUT_RECORD event{};
    event.EventType = MOUSE_EVENT;
    event.Event.MouseEvent.dwMousePosition = {5, 3};
    event.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
    return event;
}

INPUT_RECORD mouse_clicked() {
    INPUT_RECORD event{};
    event.EventType = MOUSE_EVENT;
    event.Event.MouseEvent.dwMousePosition = {5, 3};
    // dwEventFlags stays 0, which is how a button press or release is told from a move.
    event.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
    return event;
}

INPUT_RECORD focus(bool gained) {
    INPUT_RECORD event{};
    event.EventType = FOCUS_EVENT;
    event.Event.FocusEvent.bSetFocus = gained ? TRUE : FALSE;
    return event;
}

INPUT_RECORD menu(UINT command) {
    INPUT_RECORD event{};
    event.EventType = MENU_EVENT;
    event.Event.MenuEvent.dwCommandId = command;
    return event;
}

INPUT_RECORD window_size(SHORT width, SHORT height) {
    INPUT_RECORD event{};
    event.EventType = WINDOW_BUFFER_SIZE_EVENT;
    event.Event.WindowBufferSizeEvent.dwSize = {width, height};
    return event;
}

}  // namespace driver
