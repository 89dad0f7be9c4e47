// The run-time error report, and the end of a run that it makes, for every
// platform:
//
//     "\r\nRunError #<number> at <place>\r\n", exit code 4
//
// <number> in decimal with a leading "-" when negative, <place> as eight
// upper-case hexadecimal digits: the offset, in the loaded image that holds
// it, of the code that raised the error. Each platform's run_error.cpp
// realises the end.
#ifndef TAMBRO_CONSOLE_RUN_ERROR_H
#define TAMBRO_CONSOLE_RUN_ERROR_H

#include <cstddef>
#include <cstdint>

namespace console {

namespace run_error {

// The run-time error numbers, one table for every platform. Our own code
// raises the first; each platform's signals.cpp maps its faults onto the
// rest, and reports a fault of any other kind by the platform's own number
// for it (the signal, or the exception code as a signed number).
constexpr std::int32_t write_failed = 305;  // standard output took fewer bytes than asked

constexpr std::int32_t division_by_zero = 200;  // integer or floating-point
constexpr std::int32_t array_bounds = 201;
constexpr std::int32_t stack_overflow = 202;
constexpr std::int32_t float_overflow = 205;
constexpr std::int32_t float_underflow = 206;
constexpr std::int32_t float_invalid = 207;
constexpr std::int32_t integer_overflow = 215;
constexpr std::int32_t access_violation = 216;
constexpr std::int32_t breakpoint = 305;

constexpr int exit_code = 4;

// How the process ends after the report. A fault leaves the process in a
// state that no library's shutdown code should run in: `at_once` skips it.
// (POSIX skips it either way: the end is async-signal-safe.)
enum class Exit { normal, at_once };

// Ends the run: gives the terminal back (the normal end's steps but the
// exit), writes the report for an error raised at code address `address` in
// one write whose failure is ignored, and exits with code 4. The caller must
// have won the end guard. On POSIX async-signal-safe.
[[noreturn]] void end_run(std::int32_t number, std::uintptr_t address, Exit how) noexcept;

// Raises run-time error `number` from ordinary code: the report names the
// place of the call. When another end is already under way, waits for it.
[[noreturn]] void raise_error(std::int32_t number) noexcept;

}  // namespace run_error

// The report's text, formatted by hand into a fixed buffer: no printf and
// no allocation, so that a fault handler may use it.

// Longest report: "\r\nRunError #-2147483648 at FFFFFFFF\r\n" is 37 bytes.
constexpr std::size_t run_error_report_capacity = 48;

// Writes the report into `buffer` and returns its length.
inline std::size_t format_run_error_report(char (&buffer)[run_error_report_capacity], std::int32_t number,
                                           std::uint32_t place) noexcept {
    std::size_t length = 0;
    const auto text = [&](const char *s) {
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
