#include "windows/image_place.h"

#include <windows.h>

namespace console::windows {

std::uint32_t image_place(std::uintptr_t address) noexcept {
    // The allocation that holds an image's code starts at the image's base.
    // VirtualQuery takes no lock, unlike the loader's own look-ups.
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void *>(address), &region, sizeof region) == sizeof region &&
        region.Type == MEM_IMAGE && region.AllocationBase != nullptr) {
        address -= reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    }
    return static_cast<std::uint32_t>(address);
}

}  // namespace console::windows
