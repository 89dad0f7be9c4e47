/*
 * Checks how a code address is traced back to the file it was loaded from, on 32-bit and 64-bit
 * builds alike. Single lines of a process's memory map are parsed first, then whole listings
 * written out here are fed to the finder, which must name the start of the image around an
 * address. The last test uses no listing: it takes real function addresses in the running process
 * and has addr2line name them.
 */
#include "posix/image_place.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "tambro.h"

namespace {

using namespace console::posix;

// Addresses as a kernel of this CPU's word size writes them: above 4 GiB on
// a 64-bit one, where cutting an address short would show.
constexpr bool wide_addresses = sizeof(std::uintptr_t) == 8;

// Picks the expected value for this build, so one table serves both word sizes. The cast is
// explicit because a 32-bit uintptr_t cannot hold the wide value, which is not chosen there.
constexpr std::uintptr_t address(std::uint64_t wide, std::uint32_t narrow) {
    return wide_addresses ? static_cast<std::uintptr_t>(wide) : narrow;
}

TEST(MapsLine, ParsesTheFieldsThatMatter) {
    MapsLine line;
    ASSERT_TRUE(parse_maps_line(wide_addresses
                                    ? "7f3a1c200000-7f3a1c228000 r-xp 00028000 fd:01 1835130        /usr/lib/libc.so.6"
                                    : "f7c00000-f7c28000 r-xp 00028000 fd:01 1835130        /usr/lib/libc.so.6",
                                line));
    EXPECT_EQ(line.start, address(0x7f3a1c200000, 0xf7c00000));
    EXPECT_EQ(line.end, address(0x7f3a1c228000, 0xf7c28000));
    EXPECT_EQ(line.offset, 0x28000u);
    // The major number goes in the upper 32 bits and the minor in the lower, both read as hex:
    // fd:01 gives 0xfd << 32 | 1.
    EXPECT_EQ(line.device, (std::uint64_t{0xfd} << 32) | 1);
    EXPECT_EQ(line.inode, 1835130u);
    EXPECT_TRUE(line.readable);
    EXPECT_EQ(line.name, "/usr/lib/libc.so.6");

    // The same object is parsed into again, so the path and inode of the line before must be
    // overwritten, not left standing.
    ASSERT_TRUE(parse_maps_line("7ffd5c7e1000-7ffd5c7e3000 ---p 00000000 00:00 0", line));
    EXPECT_FALSE(line.readable);
    EXPECT_EQ(line.name, "");
    EXPECT_EQ(line.inode, 0u);

    EXPECT_FALSE(parse_maps_line("", line));
    EXPECT_FALSE(parse_maps_line("not a maps line", line));
    EXPECT_FALSE(parse_maps_line("1000-2000 r-xp", line));
}

// A position-independent program, a library, anonymous memory and the vdso.
constexpr const char *listing64[] = {
    "555555554000-555555556000 r--p 00000000 08:01 100 /usr/bin/demo",
    "555555556000-55555555a000 r-xp 00002000 08:01 100 /usr/bin/demo",
    "55555555a000-55555555c000 rw-p 00006000 08:01 100 /usr/bin/demo",
    "55555555c000-55555557d000 rw-p 00000000 00:00 0 [heap]",
    "7ffff7a00000-7ffff7a02000 r--p 00000000 08:01 200 /usr/lib/libtambro.so.1",
    "7ffff7a02000-7ffff7a08000 r-xp 00002000 08:01 200 /usr/lib/libtambro.so.1",
    "7ffff7a08000-7ffff7a10000 rw-p 00000000 00:00 0",
    "7ffff7fc1000-7ffff7fc3000 r-xp 00000000 00:00 0 [vdso]",
};
// Same order, sizes and offsets as the 64-bit listing. Keep the two in step, since each case below
// gives one address for either.
constexpr const char *listing32[] = {
    "56555000-56557000 r--p 00000000 08:01 100 /usr/bin/demo",
    "56557000-5655b000 r-xp 00002000 08:01 100 /usr/bin/demo",
    "5655b000-5655d000 rw-p 00006000 08:01 100 /usr/bin/demo",
    "5655d000-5657e000 rw-p 00000000 00:00 0 [heap]",
    "f7a00000-f7a02000 r--p 00000000 08:01 200 /usr/lib/libtambro.so.1",
    "f7a02000-f7a08000 r-xp 00002000 08:01 200 /usr/lib/libtambro.so.1",
    "f7a08000-f7a10000 rw-p 00000000 00:00 0",
    "f7fc1000-f7fc3000 r-xp 00000000 00:00 0 [vdso]",
};

// Feeds the whole listing in ascending order, as the map is written, and asks for the base only at
// the end.
std::optional<std::uintptr_t> base_of(std::uintptr_t address) {
    ImageFinder finder(address);
    if (wide_addresses) {
        for (const char *line : listing64) finder.feed(line);
    } else {
        for (const char *line : listing32) finder.feed(line);
    }
    return finder.base();
}

TEST(ImageFinder, FindsTheStartOfTheImageHoldingAnAddress) {
    struct Case {
        const char *what;
        std::uintptr_t address;
        std::optional<std::uintptr_t> base;  // nothing: in no image
    };
    // The program's code address 0x555555557123 lies in the mapping at 0x555555556000 with offset
    // 0x2000, yet the base is the image's first mapping, 0x555555554000. The heap and the
    // anonymous memory directly follow an image and must not be counted into it; the vdso has
    // inode 0 as they do, but is an image of its own.
    const Case cases[] = {
        {"the program's code", address(0x555555557123, 0x56556123), address(0x555555554000, 0x56555000)},
        {"its data", address(0x55555555b000, 0x5655c000), address(0x555555554000, 0x56555000)},
        {"the library's code", address(0x7ffff7a05555, 0xf7a05555), address(0x7ffff7a00000, 0xf7a00000)},
        {"the vdso", address(0x7ffff7fc1800, 0xf7fc1800), address(0x7ffff7fc1000, 0xf7fc1000)},
        {"the heap", address(0x55555555d000, 0x5655e000), std::nullopt},
        {"anonymous memory", address(0x7ffff7a09000, 0xf7a09000), std::nullopt},
        {"nothing mapped", 0x1000, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(base_of(c.address), c.base) << c.what;
}

__attribute__((noinline)) int function_in_the_program(int x) { return x * 3 + 1; }

// What matters in the end: addr2line, given the place and the file, names
// the code. Checked for the program and for a shared library.
TEST(ImagePlace, IsWhatAddr2lineTakesForTheFile) {
    const auto in_program = reinterpret_cast<std::uintptr_t>(&function_in_the_program);
    // A search, not an equality: the function sits in an unnamed namespace, so its symbol holds
    // more than the plain name.
    EXPECT_NE(console_test::function_at(console_test::own_executable(), image_place(in_program))
                  .find("function_in_the_program"),
              std::string::npos);

    const auto in_library = reinterpret_cast<std::uintptr_t>(&TAMBRO_Sample_Play);
    EXPECT_EQ(console_test::function_at(TAMBRO_DOUBLE_FILE, image_place(in_library)), "TAMBRO_Sample_Play");
}

}  // namespace
