// Where a code address lies, as an offset into the loaded module (the
// program or a DLL) that holds it: the same wherever the loader put the
// module, and what addr2line takes for that file.
#ifndef TAMBRO_CONSOLE_WINDOWS_IMAGE_PLACE_H
#define TAMBRO_CONSOLE_WINDOWS_IMAGE_PLACE_H

#include <cstdint>

namespace console::windows {

// The place of `address`, cut to 32 bits as the report shows it; outside
// every module, the address itself.
std::uint32_t image_place(std::uintptr_t address) noexcept;

}  // namespace console::windows

#endif
