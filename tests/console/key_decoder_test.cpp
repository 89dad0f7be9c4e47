#include "posix/key_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using console::posix::KeyDecoder;
using namespace std::chrono_literals;

// Bytes that arrive together, `at` after the first chunk.
struct Chunk {
    std::string bytes;
    std::chrono::milliseconds at = 0ms;
};

struct Case {
    const char *name;
    std::vector<Chunk> input;
    unsigned keys;  // after the input and a long silence
};

unsigned decode(const std::vector<Chunk> &input) {
    KeyDecoder decoder;
    const auto origin = KeyDecoder::Clock::time_point{} + 1h;
    unsigned keys = 0;
    auto last = origin;
    for (const Chunk &chunk : input) {
        last = origin + chunk.at;
        // As the reader does: a timeout that falls before the chunk is
        // handled first.
        if (const auto deadline = decoder.deadline(); deadline && *deadline <= last) {
            keys += decoder.expire(*deadline);
        }
        for (const char c : chunk.bytes) keys += decoder.feed(static_cast<std::uint8_t>(c), last);
    }
    return keys + decoder.expire(last + 1s);
}

// Names the case in failure messages instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class KeyDecoderTable : public testing::TestWithParam<Case> {};

TEST_P(KeyDecoderTable, CountsKeyPresses) { EXPECT_EQ(decode(GetParam().input), GetParam().keys); }

const Case cases[] = {
    // Plain keys, control keys among them (Ctrl+C is a key when ISIG is off).
    {"letter", {{"a"}}, 1},
    {"letters_in_one_read", {{"abc"}}, 3},
    {"control_keys", {{"\x03\x04\x1a\x11\x13\x7f\r"}}, 7},
    {"nul_from_ctrl_space", {{std::string(1, '\0')}}, 1},
    // ESC on its own and with a key.
    {"lone_esc", {{"\x1b"}}, 1},
    {"alt_letter", {{"\x1bx"}}, 1},
    {"esc_then_letter_after_timeout", {{"\x1b"}, {"x", 60ms}}, 2},
    {"esc_then_letter_just_inside_timeout", {{"\x1b"}, {"x", 49ms}}, 1},
    {"two_escs", {{"\x1b\x1b"}}, 2},
    {"esc_before_arrow", {{"\x1b\x1b[A"}}, 2},
    // Escape sequences of keys: one key each.
    {"arrow", {{"\x1b[A"}}, 1},
    {"ctrl_arrow", {{"\x1b[1;5C"}}, 1},
    {"f5", {{"\x1b[15~"}}, 1},
    {"f1_ss3", {{"\x1bOP"}}, 1},
    {"keys_in_a_row", {{"\x1b[A\x1b[Bq"}}, 3},
    {"arrow_split_across_reads", {{"\x1b["}, {"A", 5ms}}, 1},
    {"unfinished_sequence_times_out", {{"\x1b["}}, 1},
    {"sequence_broken_by_control_byte", {{"\x1b[1\x03"}}, 2},
    // Mouse and focus reports: dropped, and the keys around them still count.
    {"x10_mouse", {{"\x1b[M !!"}}, 0},
    {"x10_mouse_high_bytes", {{"\x1b[M\xff\x80\x1b"}}, 0},
    {"x10_mouse_split", {{"\x1b[M"}, {" ", 5ms}, {"!!", 10ms}}, 0},
    {"sgr_mouse_press", {{"\x1b[<0;10;5M"}}, 0},
    {"sgr_mouse_release", {{"\x1b[<0;10;5m"}}, 0},
    {"sgr_mouse_split", {{"\x1b[<35;1"}, {"20;44M", 5ms}}, 0},
    {"urxvt_mouse", {{"\x1b[32;10;5M"}}, 0},
    {"focus_in_and_out", {{"\x1b[I\x1b[O"}}, 0},
    {"mouse_then_key", {{"\x1b[<0;1;1Mx"}}, 1},
    {"key_then_mouse_then_key", {{"a\x1b[M !!\x1b[Ib"}}, 2},
    // Characters beyond ASCII: one key per character.
    {"utf8_two_bytes", {{"\xc3\xa9"}}, 1},
    {"utf8_three_bytes", {{"\xe2\x82\xac"}}, 1},
    {"utf8_four_bytes", {{"\xf0\x9f\x8e\xb5"}}, 1},
    {"alt_utf8", {{"\x1b\xc3\xa9"}}, 1},
    {"utf8_split_across_reads", {{"\xe2"}, {"\x82\xac", 5ms}}, 1},
    {"utf8_cut_short",
     {{"\xc3"
       "a"}},
     2},
    {"latin1_byte", {{"\xe9"}}, 1},
};

INSTANTIATE_TEST_SUITE_P(Bytes, KeyDecoderTable, testing::ValuesIn(cases),
                         [](const auto &test) { return std::string(test.param.name); });

// The reader blocks without a timeout unless a sequence is open; a lone ESC
// counts at the timeout, not before.
TEST(KeyDecoder, WaitsOnlyWhileASequenceIsOpen) {
    KeyDecoder decoder;
    const auto t0 = KeyDecoder::Clock::time_point{} + 1h;
    EXPECT_FALSE(decoder.deadline());

    EXPECT_EQ(decoder.feed(0x1b, t0), 0u);
    ASSERT_TRUE(decoder.deadline());
    EXPECT_EQ(*decoder.deadline(), t0 + KeyDecoder::sequence_timeout);
    EXPECT_EQ(decoder.expire(t0 + KeyDecoder::sequence_timeout - 1ms), 0u);
    EXPECT_EQ(decoder.expire(t0 + KeyDecoder::sequence_timeout), 1u);
    EXPECT_FALSE(decoder.deadline());

    // A character's lead byte has counted already: no wake-up needed.
    EXPECT_EQ(decoder.feed(0xc3, t0 + 1s), 1u);
    EXPECT_FALSE(decoder.deadline());
}

}  // namespace
