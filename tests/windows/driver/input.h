// The console input queue that every run reads, and the input records the
// driver puts on it: what a keyboard, a mouse and the console window send.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_INPUT_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_INPUT_H

#include <windows.h>

#include <vector>

namespace driver {

// The console input queue that every run reads.
HANDLE console_input();
// Puts events on the console input queue.
void inject(const std::vector<INPUT_RECORD> &events);

// Input records.
INPUT_RECORD key(WORD virtual_key, WORD scan_code, wchar_t character, bool down, DWORD state = 0, WORD repeat = 1);
// Down and up.
std::vector<INPUT_RECORD> press(WORD virtual_key, WORD scan_code, wchar_t character, DWORD state = 0);
INPUT_RECORD mouse_moved();
INPUT_RECORD mouse_clicked();
INPUT_RECORD focus(bool gained);
INPUT_RECORD menu(UINT command);
INPUT_RECORD window_size(SHORT width, SHORT height);

}  // namespace driver

#endif
