// A voice rewound by an output that lost what it had queued: the next
// render gives the sound from that many frames earlier, across a loop's
// seam, and a sound that had ended goes on again. Offline: checked against
// the same file decoded straight through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "decoding/sample.h"
#include "decoding/voice.h"

namespace {

const std::filesystem::path fixtures = TAMBRO_FIXTURES;

std::unique_ptr<tambro::Sample> load(const char *file, bool streamed) {
    std::int32_t error = 0;
    auto sample = tambro::Sample::load((fixtures / file).c_str(), streamed, error);
    EXPECT_TRUE(sample) << file << ": error " << error;
    return sample;
}

// The whole sound once, straight through.
std::vector<std::int16_t> decoded(const char *file) {
    auto sample = load(file, false);
    std::vector<std::int16_t> pcm;
    std::vector<std::int16_t> block(4096 * 2);
    for (std::ptrdiff_t got; (got = sample->read(block.data(), 4096)) > 0;)
        pcm.insert(pcm.end(), block.begin(), block.begin() + got * sample->format().channels);
    return pcm;
}

// A decoder that seeks warms up on the frames before the place, and on some
// CPUs its arithmetic then differs from a straight decode in the last bits;
// a wrong place differs by thousands.
constexpr int seek_tolerance = 16;

int largest_difference(const std::vector<std::int16_t> &a, const std::vector<std::int16_t> &b) {
    int largest = a.size() == b.size() ? 0 : INT16_MAX;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    return largest;
}

TEST(VoiceRewind, TheNextRenderStartsThatManyFramesEarlier) {
    const char *file = "loop-44100-stereo.mp3";
    const std::vector<std::int16_t> whole = decoded(file);
    const auto length = static_cast<std::int64_t>(whole.size() / 2);
    ASSERT_EQ(length, 44100);

    struct Case {
        const char *name;
        bool loop;
        std::int64_t start;
        std::int64_t rendered;  // before the rewind
        std::size_t rewind;
        std::int64_t expected;  // the frame the next render starts at; -1: nothing more
    };
    const Case cases[] = {
        {"within the sound", false, 0, 30000, 10000, 20000},
        {"from a start frame", false, 20000, 1000, 5000, 16000},
        {"past its beginning", false, 0, 10000, 20000, 0},
        {"after its end, once", false, 0, 50000, 5000, length - 5000},
        {"across a loop's seam", true, 0, 50000, 10000, 50000 - 10000},
        {"across two passes", true, 0, 100000, 90000, 10000},
        {"nothing", true, 0, 50000, 0, 50000 - length},
    };
    for (const bool streamed : {true, false}) {
        auto sample = load(file, streamed);
        for (const Case &c : cases) {
            tambro::Voice voice(*sample, {.start_frame = c.start, .gain = 1.0f, .loop = c.loop});
            std::vector<std::int16_t> pcm(static_cast<std::size_t>(c.rendered) * 2);
            voice.render(pcm.data(), static_cast<std::size_t>(c.rendered));
            voice.rewind(c.rewind);

            constexpr std::size_t check = 2000;
            std::vector<std::int16_t> next(check * 2);
            const std::size_t got = voice.render(next.data(), check);
            const auto at = static_cast<std::ptrdiff_t>(c.expected % length);
            ASSERT_EQ(got, check) << c.name << (streamed ? ", streamed" : ", preloaded");
            const auto from = whole.begin() + at * 2;
            const std::vector<std::int16_t> wanted(from, from + static_cast<std::ptrdiff_t>(check) * 2);
            EXPECT_LE(largest_difference(next, wanted), seek_tolerance)
                << c.name << (streamed ? ", streamed" : ", preloaded");
        }
    }
}

TEST(VoiceRewind, BeforeTheFirstRenderItChangesNothing) {
    auto sample = load("loop-44100-stereo.mp3", true);
    const std::vector<std::int16_t> whole = decoded("loop-44100-stereo.mp3");
    tambro::Voice voice(*sample, {.start_frame = 0, .gain = 1.0f, .loop = false});
    voice.rewind(1000);
    std::vector<std::int16_t> pcm(2000 * 2);
    ASSERT_EQ(voice.render(pcm.data(), 2000), 2000U);
    EXPECT_EQ(pcm, std::vector<std::int16_t>(whole.begin(), whole.begin() + 4000));
}

// What a user is shown for the sound.
TEST(VoiceName, TheTitleTagElseTheFileName) {
    struct Case {
        const char *file;
        const char *name;
    };
    const Case cases[] = {
        {"tag-id3v2.mp3", "Tagged sine"},
        {"tag-id3v1.mp3", "Tagged sine"},
        {"tag-id3v2-ape-id3v1.mp3", "Tagged sine"},
        {"sine-44100-stereo-cbr.mp3", "sine-44100-stereo-cbr.mp3"},
    };
    for (const Case &c : cases) {
        for (const bool streamed : {true, false}) {
            auto sample = load(c.file, streamed);
            tambro::Voice voice(*sample, {});
            EXPECT_STREQ(voice.name(), c.name) << c.file;
        }
    }
}

}  // namespace
