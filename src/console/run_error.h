// The text of the run-time error report, for every platform:
//
//     "\r\nRunError #<number> at <place>\r\n"
//
// <number> in decimal with a leading "-" when negative, <place> as eight
// upper-case hexadecimal digits. Formatted by hand into a fixed buffer: no
// printf and no allocation, so that a fault handler may use it.
#ifndef TAMBRO_CONSOLE_RUN_ERROR_REPORT_H
#define TAMBRO_CONSOLE_RUN_ERROR_REPORT_H

#include <cstddef>
#include <cstdint>

namespace console {

// Longest report: "\r\nRunError #-2147483648 at FFFFFFFF\r\n" is 37 bytes.
constexpr std::size_t run_error_report_capacity = 48;

// Writes the report into `buffer` and returns its length.
inline std::size_t format_run_error_report(char (&buffer)[run_error_report_capacity], std::int32_t number,
                                           std::uint32_t place) noexcept {
    std::size_t length = 0;
    const auto text = [&](const char* s) {
        while (*s != '\0') buffer[length++] = *s++;
    };
    text("\r\nRunError #");
    // Through unsigned, so that the most negative value has a magnitude.
    std::uint32_t magnitude = static_cast<std::uint32_t>(number);
    if (number < 0) {
        buffer[length++] = '-';
        magnitude = 0u - magnitude;
    }
    char digits[10];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) buffer[length++] = digits[--count];
    text(" at ");
    constexpr char hex[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4) buffer[length++] = hex[(place >> shift) & 0xF];
    text("\r\n");
    return length;
}

}  // namespace console

#endif
