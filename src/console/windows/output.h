// Plain, unbuffered writes to a handle.
#ifndef TAMBRO_CONSOLE_WINDOWS_OUTPUT_H
#define TAMBRO_CONSOLE_WINDOWS_OUTPUT_H

#include <cstddef>
#include <windows.h>

namespace console::windows::output {

// The process's standard output, as found when the console services start.
HANDLE standard_output() noexcept;
void find_standard_output() noexcept;

// One WriteFile of `size` bytes; true only when all of them were taken. A
// console, file or pipe takes a whole synchronous write or fails it.
bool write_all(HANDLE handle, const void *data, std::size_t size) noexcept;

}  // namespace console::windows::output

#endif
