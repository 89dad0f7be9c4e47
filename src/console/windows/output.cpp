#include "windows/output.h"

namespace console::windows::output {

namespace {

HANDLE standard = INVALID_HANDLE_VALUE;

}  // namespace

HANDLE standard_output() noexcept { return standard; }

void find_standard_output() noexcept { standard = GetStdHandle(STD_OUTPUT_HANDLE); }

bool write_all(HANDLE handle, const void *data, std::size_t size) noexcept {
    // Our pieces are a line at most; a size beyond a DWORD is a failed write.
    if (size > MAXDWORD) return false;
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(size);
    return WriteFile(handle, data, wanted, &written, nullptr) != FALSE && written == wanted;
}

}  // namespace console::windows::output
