#include "posix/run_error.h"

#include <unistd.h>

#include "posix/end_guard.h"
#include "posix/image_place.h"
#include "posix/output.h"
#include "posix/terminal.h"

namespace console::posix::run_error {

namespace {

class Appender {
public:
    explicit Appender(char (&buffer)[report_capacity]) noexcept : buffer_(buffer) {}

    void text(const char* s) noexcept {
        while (*s != '\0') put(*s++);
    }
    void decimal(std::int32_t value) noexcept {
        // Through unsigned, so that the most negative value has a magnitude.
        std::uint32_t magnitude = static_cast<std::uint32_t>(value);
        if (value < 0) {
            put('-');
            magnitude = 0u - magnitude;
        }
        char digits[10];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        while (count > 0) put(digits[--count]);
    }
    void hex8(std::uint32_t value) noexcept {
        constexpr char digits[] = "0123456789ABCDEF";
        for (int shift = 28; shift >= 0; shift -= 4) put(digits[(value >> shift) & 0xF]);
    }
    std::size_t length() const noexcept { return length_; }

private:
    void put(char c) noexcept {
        if (length_ < report_capacity) buffer_[length_++] = c;
    }

    char (&buffer_)[report_capacity];
    std::size_t length_ = 0;
};

}  // namespace

std::size_t format_report(char (&buffer)[report_capacity], std::int32_t number,
                          std::uint32_t place) noexcept {
    Appender out(buffer);
    out.text("\r\nRunError #");
    out.decimal(number);
    out.text(" at ");
    out.hex8(place);
    out.text("\r\n");
    return out.length();
}

void end_run(std::int32_t number, std::uintptr_t address) noexcept {
    terminal::restore();
    char report[report_capacity];
    const std::size_t length = format_report(report, number, image_place(address));
    (void)output::write_once(STDOUT_FILENO, report, length, output::end_wait_ms);
    _exit(exit_code);
}

// Not inlined, so that the return address lies in the code that raised it.
__attribute__((noinline)) void raise_error(std::int32_t number) noexcept {
    // One byte back: inside the call instruction, which addr2line then
    // places on the raising line rather than the next one.
    const auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
    switch (end_guard::claim()) {
    case end_guard::Claim::won:
    case end_guard::Claim::taken_by_me:
        end_run(number, address);
    case end_guard::Claim::taken:
        end_guard::park();
    }
    end_guard::park();
}

}  // namespace console::posix::run_error
