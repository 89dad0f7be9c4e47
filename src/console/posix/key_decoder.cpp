#include "posix/key_decoder.h"

namespace console::posix {

namespace {

constexpr std::uint8_t esc = 0x1B;

bool is_parameter(std::uint8_t byte) { return byte >= 0x30 && byte <= 0x3F; }
bool is_intermediate(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x2F; }
bool is_final(std::uint8_t byte) { return byte >= 0x40 && byte <= 0x7E; }
bool is_continuation(std::uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

// How many continuation bytes a UTF-8 lead byte announces; 0 for a byte
// that stands alone (ASCII, or a terminal that is not in UTF-8).
unsigned continuation_bytes(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

}  // namespace

unsigned KeyDecoder::feed(std::uint8_t byte, Clock::time_point now) {
    unsigned keys = 0;
    // A gap ends whatever was open before this byte is looked at.
    if (state_ != State::ground && now - last_byte_ >= sequence_timeout) {
        keys += expire(now);
    }
    last_byte_ = now;

    switch (state_) {
    case State::ground:
        keys += start(byte);
        break;
    case State::escape:
        if (byte == '[') {
            state_ = State::csi;
            csi_length_ = 0;
            csi_private_lt_ = false;
            csi_only_numbers_ = true;
            csi_semicolons_ = 0;
        } else if (byte == 'O') {
            state_ = State::ss3;
        } else if (byte == esc) {
            ++keys;  // the first ESC stood alone; this one opens a new key
        } else {
            reset();
            keys += start(byte);  // Alt+key: one key, its ESC included
        }
        break;
    case State::csi:
        if (is_parameter(byte)) {
            if (csi_length_ == 0 && byte == '<') {
                csi_private_lt_ = true;
            } else if (byte == ';') {
                ++csi_semicolons_;
            } else if (byte < '0' || byte > '9') {
                csi_only_numbers_ = false;
            }
            ++csi_length_;
        } else if (is_intermediate(byte)) {
            csi_only_numbers_ = false;
            ++csi_length_;
        } else if (is_final(byte)) {
            keys += end_csi(byte);
        } else {
            // Not a sequence after all: what came so far was one key, and
            // this byte starts afresh.
            ++keys;
            reset();
            keys += start(byte);
        }
        break;
    case State::ss3:
        ++keys;
        reset();
        if (byte == esc) state_ = State::escape;  // ESC O was Alt+O
        break;
    case State::x10_mouse:
        // The three report bytes may take any value; none is a key.
        if (--pending_ == 0) reset();
        break;
    case State::utf8_tail:
        if (is_continuation(byte)) {
            if (--pending_ == 0) reset();
        } else {
            reset();
            keys += start(byte);
        }
        break;
    }
    return keys;
}

unsigned KeyDecoder::expire(Clock::time_point now) {
    if (state_ == State::ground || now - last_byte_ < sequence_timeout) return 0;
    // A character's missing tail was counted with its lead byte already.
    const bool was_key = state_ != State::utf8_tail;
    reset();
    return was_key ? 1 : 0;
}

std::optional<KeyDecoder::Clock::time_point> KeyDecoder::deadline() const {
    // An unfinished character needs no wake-up: the next byte settles it.
    if (state_ == State::ground || state_ == State::utf8_tail) return std::nullopt;
    return last_byte_ + sequence_timeout;
}

unsigned KeyDecoder::start(std::uint8_t byte) {
    if (byte == esc) {
        state_ = State::escape;
        return 0;
    }
    pending_ = continuation_bytes(byte);
    if (pending_ > 0) state_ = State::utf8_tail;
    return 1;
}

unsigned KeyDecoder::end_csi(std::uint8_t final_byte) {
    const bool bare = csi_length_ == 0;
    const bool sgr_mouse = csi_private_lt_ && (final_byte == 'M' || final_byte == 'm');
    const bool urxvt_mouse = final_byte == 'M' && csi_only_numbers_ && !csi_private_lt_ && csi_semicolons_ == 2;
    reset();
    if (bare && final_byte == 'M') {
        state_ = State::x10_mouse;
        pending_ = 3;
        return 0;
    }
    if (bare && (final_byte == 'I' || final_byte == 'O')) return 0;  // focus in, focus out
    if (sgr_mouse || urxvt_mouse) return 0;
    return 1;  // arrows, function keys, modified keys
}

void KeyDecoder::reset() {
    state_ = State::ground;
    pending_ = 0;
}

}  // namespace console::posix
