/*
 * Turns a code address into an offset within its loaded image, using the process's own memory map.
 * image_place cuts the listing into lines and feeds them to an ImageFinder, which parses each one
 * and remembers the latest file mapping that began at offset 0. When the line holding the address
 * arrives, that remembered start becomes the base to subtract. The lines must come in ascending
 * order, because an image's first mapping has to be seen before the one with its code.
 */
#include "posix/image_place.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace console::posix {

namespace {

// Parsing by hand: the C library's number parsers are not async-signal-safe.
class Cursor {
public:
    // A reader that fails leaves at_ where it was, and at_ never passes the end of the text, so
    // the subtraction in take() cannot wrap.
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    bool hex(std::uint64_t &value) noexcept { return number(value, 16); }
    bool decimal(std::uint64_t &value) noexcept { return number(value, 10); }

    bool skip(char expected) noexcept {
        if (at_ >= text_.size() || text_[at_] != expected) return false;
        ++at_;
        return true;
    }
    bool skip_spaces() noexcept {
        const std::size_t from = at_;
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
        return at_ > from;
    }
    bool take(std::size_t count, std::string_view &out) noexcept {
        if (text_.size() - at_ < count) return false;
        out = text_.substr(at_, count);
        at_ += count;
        return true;
    }
    std::string_view rest() const noexcept { return text_.substr(at_ < text_.size() ? at_ : text_.size()); }

private:
    // Stops at the first character that is no digit and leaves it for the next call; false when
    // there was no digit at all. In base 16, "1f" gives 1, then 1 * 16 + 15 = 31.
    bool number(std::uint64_t &value, unsigned base) noexcept {
        value = 0;
        const std::size_t from = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            unsigned digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a') + 10;
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A') + 10;
            } else {
                break;
            }
            value = value * base + digit;
            ++at_;
        }
        return at_ > from;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// An executable linked at a fixed address (not position-independent) is
// known to addr2line by its absolute addresses, not by offsets.
bool is_fixed_address_executable(std::uintptr_t base) noexcept {
    // Reads the mapped memory itself, so the caller must first know that this page is readable.
    const auto *header = reinterpret_cast<const unsigned char *>(base);
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
    std::uint16_t type = 0;
    std::memcpy(&type, header + offsetof(Elf64_Ehdr, e_type), sizeof type);  // same place in Elf32
    return type == ET_EXEC;
}

}  // namespace

bool parse_maps_line(std::string_view line, MapsLine &out) noexcept {
    Cursor cursor(line);
    std::uint64_t start = 0, end = 0, offset = 0, major = 0, minor = 0, inode = 0;
    std::string_view permissions;
    if (!cursor.hex(start) || !cursor.skip('-') || !cursor.hex(end) || !cursor.skip_spaces() ||
        !cursor.take(4, permissions) || !cursor.skip_spaces() || !cursor.hex(offset) || !cursor.skip_spaces() ||
        !cursor.hex(major) || !cursor.skip(':') || !cursor.hex(minor) || !cursor.skip_spaces() ||
        !cursor.decimal(inode)) {
        return false;
    }
    // Written only once every required field has parsed: a rejected line leaves `out` untouched.
    out.start = static_cast<std::uintptr_t>(start);
    out.end = static_cast<std::uintptr_t>(end);
    out.offset = static_cast<std::uintptr_t>(offset);
    // Device 08:02 becomes 0x800000002.
    out.device = (major << 32) | minor;
    out.inode = inode;
    out.readable = permissions[0] == 'r';
    cursor.skip_spaces();
    // A view into the caller's line, valid only as long as that buffer is unchanged.
    out.name = cursor.rest();
    return true;
}

void ImageFinder::feed(std::string_view line) noexcept {
    MapsLine map;
    if (done_ || !parse_maps_line(line, map)) return;
    if (map.inode != 0 && map.offset == 0) {
        image_start_ = map.start;
        image_device_ = map.device;
        image_inode_ = map.inode;
        image_readable_ = map.readable;
    }
    if (address_ < map.start || address_ >= map.end) return;
    // Mappings do not overlap, so no later line can hold the address, even when this one belongs
    // to no image.
    done_ = true;
    // The file must match the remembered one; otherwise the start belongs to another image and
    // base_ stays empty.
    if (map.inode != 0 && map.device == image_device_ && map.inode == image_inode_) {
        base_ = image_start_;
        base_readable_ = image_readable_;
    } else if (map.inode == 0 && map.name == "[vdso]") {
        // base_readable_ stays false here, so image_place subtracts this base without looking at a
        // header.
        base_ = map.start;  // the kernel's image for fast system calls
    }
}

std::uint32_t image_place(std::uintptr_t address) noexcept {
    ImageFinder finder(address);
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Lines longer than the buffer (very long paths) are cut: the fields
        // that matter come first.
        char buffer[4096];
        std::size_t used = 0;
        bool skipping = false;
        for (;;) {
            // There is always room here, since a full buffer is emptied below; a read of zero
            // bytes would look like the end of the file.
            const ssize_t got = read(fd, buffer + used, sizeof buffer - used);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
            std::size_t begin = 0;
            for (std::size_t i = 0; i < used; ++i) {
                if (buffer[i] != '\n') continue;
                if (!skipping) finder.feed(std::string_view(buffer + begin, i - begin));
                skipping = false;
                begin = i + 1;
            }
            // Moves the unfinished last line to the front, for the next read to complete.
            std::memmove(buffer, buffer + begin, used - begin);
            used -= begin;
            if (used == sizeof buffer) {
                if (!skipping) finder.feed(std::string_view(buffer, used));
                // The rest of this line, up to its newline, must not be parsed as a line of its
                // own.
                skipping = true;
                used = 0;
            }
        }
        if (used > 0 && !skipping) finder.feed(std::string_view(buffer, used));
        close(fd);
    }

    std::uintptr_t place = address;
    if (const auto base = finder.base()) {
        // With base 0x7f1200000000, address 0x7f1200001234 gives 0x1234; a fixed-address
        // executable keeps the absolute address.
        if (!(finder.base_readable() && is_fixed_address_executable(*base))) place = address - *base;
    }
    return static_cast<std::uint32_t>(place);
}

}  // namespace console::posix
