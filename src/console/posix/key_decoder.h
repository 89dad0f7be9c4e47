// Turns the bytes a terminal delivers into key presses.
//
// A pure class: it is fed bytes and the time they arrived, and knows nothing
// of file descriptors, so the tests can drive it with tables. Terminal mouse
// and focus reports are recognised and dropped; every other key, an escape
// sequence (arrow, function key, Alt+x) or a UTF-8 character, counts once.
#ifndef TAMBRO_CONSOLE_POSIX_KEY_DECODER_H
#define TAMBRO_CONSOLE_POSIX_KEY_DECODER_H

#include <chrono>
#include <cstdint>
#include <optional>

namespace console::posix {

class KeyDecoder {
public:
    using Clock = std::chrono::steady_clock;

    // How long an unfinished escape sequence may wait for its next byte. A
    // terminal sends a whole sequence in one go, so a gap this long means
    // the user pressed ESC (or Alt with a key) on its own.
    static constexpr std::chrono::milliseconds sequence_timeout{50};

    // Takes one byte received at `now`; returns the key presses it
    // completes (0, 1 or 2: a byte after a timed-out sequence first
    // completes that sequence).
    unsigned feed(std::uint8_t byte, Clock::time_point now);

    // Called when no byte came; returns the key presses completed by the
    // timeout (an unfinished sequence counts as one key).
    unsigned expire(Clock::time_point now);

    // When expire() has something to do; nothing while no sequence is open,
    // so the reader can block without a timeout.
    std::optional<Clock::time_point> deadline() const;

private:
    enum class State : std::uint8_t {
        ground,     // between keys
        escape,     // ESC seen
        csi,        // ESC [ and its parameter or intermediate bytes
        ss3,        // ESC O: one more byte ends the key
        x10_mouse,  // ESC [ M: three raw bytes follow
        utf8_tail,  // continuation bytes of a character already counted
    };

    unsigned start(std::uint8_t byte);
    unsigned end_csi(std::uint8_t final_byte);
    void reset();

    State state_ = State::ground;
    Clock::time_point last_byte_{};
    unsigned pending_ = 0;          // bytes still expected (x10_mouse, utf8_tail)
    unsigned csi_length_ = 0;       // parameter and intermediate bytes seen
    bool csi_private_lt_ = false;   // first parameter byte was '<' (SGR mouse)
    bool csi_only_numbers_ = true;  // parameters were digits and ';' only
    unsigned csi_semicolons_ = 0;
};

}  // namespace console::posix

#endif
