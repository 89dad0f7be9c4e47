// Where a code address lies, as an offset into the loaded image (the program
// or a shared library) that holds it. Unlike the raw address this is the
// same from run to run under address randomisation, and it is what addr2line
// takes for that file.
#ifndef TAMBRO_CONSOLE_POSIX_IMAGE_PLACE_H
#define TAMBRO_CONSOLE_POSIX_IMAGE_PLACE_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace console::posix {

// One line of /proc/<pid>/maps.
struct MapsLine {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::uintptr_t offset = 0;  // into the mapped file
    std::uint64_t device = 0;   // major and minor, packed
    std::uint64_t inode = 0;    // 0 for memory that no file backs
    bool readable = false;
    std::string_view name;  // a path, a pseudo-name such as [vdso], or empty
};

// False for a line that does not have the shape of a maps line.
bool parse_maps_line(std::string_view line, MapsLine &out) noexcept;

// Follows a maps listing, line by line in the kernel's ascending order, to
// the image that holds one address and the start of that image.
class ImageFinder {
public:
    explicit ImageFinder(std::uintptr_t address) noexcept : address_(address) {}

    void feed(std::string_view line) noexcept;

    // Where the image holding the address starts; nothing when the address
    // lies in memory of no image (or has not been met yet).
    std::optional<std::uintptr_t> base() const noexcept { return base_; }
    // Whether the image's first page (its ELF header) can be read.
    bool base_readable() const noexcept { return base_readable_; }

private:
    std::uintptr_t address_;
    bool done_ = false;
    std::optional<std::uintptr_t> base_;
    bool base_readable_ = false;
    // The image being walked: the last file mapping that began at offset 0.
    std::uintptr_t image_start_ = 0;
    std::uint64_t image_device_ = 0;
    std::uint64_t image_inode_ = 0;
    bool image_readable_ = false;
};

// The place of `address`, cut to 32 bits as the report shows it. Falls back
// to the address itself outside every image. Async-signal-safe: reads
// /proc/self/maps with open and read and parses it by hand.
std::uint32_t image_place(std::uintptr_t address) noexcept;

}  // namespace console::posix

#endif
