// Which console input events count as a key press: the pure part of the
// key reader, as the POSIX key decoder is of its own.
#ifndef TAMBRO_CONSOLE_WINDOWS_KEY_DECODER_H
#define TAMBRO_CONSOLE_WINDOWS_KEY_DECODER_H

#include <windows.h>

namespace console::windows {

// True for the key-down event of any key but a pure modifier or lock key
// (Shift, Ctrl, Alt and AltGr, Caps Lock, Num Lock, Scroll Lock), told apart
// by scan code: a combination such as Shift+A counts through its A. One
// event is one press whatever its repeat count; key-ups, mouse, focus, menu
// and window-size events never count.
bool counts_as_key_press(const INPUT_RECORD &event) noexcept;

}  // namespace console::windows

#endif
