/*
 * Remembers the screen buffer and its colours in take(), so that restore() needs no arguments and
 * can run from whichever thread ends the run. Before take(), the handle is invalid and the calls
 * in restore() fail without effect.
 */
#include "windows/terminal.h"

namespace console::windows::terminal {

namespace {

HANDLE screen = INVALID_HANDLE_VALUE;
bool have_colours = false;
WORD colours = 0;

}  // namespace

void take(HANDLE out) noexcept {
    screen = out;
    SetConsoleActiveScreenBuffer(out);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(out, &info) != FALSE) {
        // The high bits are line-drawing flags (grid, reverse video), not colours.
        colours = static_cast<WORD>(info.wAttributes & 0xFF);
        have_colours = true;
        SetConsoleTextAttribute(out, colours);
    }
    SetConsoleMode(out, output_mode);
}

void restore() noexcept {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(screen, &info) != FALSE) {
        SetConsoleCursorPosition(screen, info.dwCursorPosition);
    }
    // Without this test, a failed query in take() would leave 0 here, black on black.
    if (have_colours) SetConsoleTextAttribute(screen, colours);
}

}  // namespace console::windows::terminal
