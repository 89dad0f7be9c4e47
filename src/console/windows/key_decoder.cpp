#include "windows/key_decoder.h"

namespace console::windows {

namespace {

// Left Shift, Right Shift, Ctrl, Alt, Caps Lock, Num Lock, Scroll Lock. The
// right-hand Ctrl and Alt (AltGr) share the left ones' codes, with the
// enhanced-key flag set.
constexpr WORD modifier_scan_codes[] = {0x2A, 0x36, 0x1D, 0x38, 0x3A, 0x45, 0x46};

}  // namespace

bool counts_as_key_press(const INPUT_RECORD &event) noexcept {
    if (event.EventType != KEY_EVENT) return false;
    const KEY_EVENT_RECORD &key = event.Event.KeyEvent;
    if (key.bKeyDown == FALSE) return false;
    for (const WORD code : modifier_scan_codes) {
        if (key.wVirtualScanCode == code) return false;
    }
    return true;
}

}  // namespace console::windows
