// What the decoder makes of each fixture, without a sound server: the
// format, the exact length a gapless decoder gives, tags that change
// nothing, and a loop whose seam is as smooth as the rest of the sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "decoding/sample.h"
#include "tambro.h"

namespace {

const std::filesystem::path fixtures = TAMBRO_FIXTURES;

struct Decoded {
    tambro::PcmFormat format;
    std::vector<std::int16_t> pcm;
    std::int64_t frames() const { return static_cast<std::int64_t>(pcm.size()) / format.channels; }
};

// Reads a sample to its end `passes` times over, rewinding as a loop does.
Decoded decode(const std::filesystem::path &file, bool streamed, int passes = 1) {
    std::int32_t error = 0;
    auto sample = tambro::Sample::load((fixtures / file).string().c_str(), streamed, error);
    EXPECT_TRUE(sample) << file << ": error " << error;
    Decoded out;
    if (!sample) return out;
    out.format = sample->format();
    std::vector<std::int16_t> chunk(1000 * static_cast<std::size_t>(out.format.channels));
    for (int pass = 0; pass < passes; ++pass) {
        EXPECT_TRUE(sample->seek(0));
        for (std::ptrdiff_t got; (got = sample->read(chunk.data(), 1000)) > 0;) {
            out.pcm.insert(out.pcm.end(), chunk.begin(), chunk.begin() + got * out.format.channels);
        }
    }
    return out;
}

TEST(Decode, EachFixtureHasItsFormatAndExactLength) {
    struct Case {
        const char *file;
        long rate;
        int channels;
        std::int64_t frames;
    };
    const Case cases[] = {
        {"sine-44100-stereo-cbr.mp3", 44100, 2, 44100},
        {"sine-44100-mono-vbr.mp3", 44100, 1, 44100},
        {"sine-48000-stereo-vbr.mp3", 48000, 2, 48000},
        {"sine-48000-mono-abr.mp3", 48000, 1, 48000},
        {"sine-32000-stereo-abr.mp3", 32000, 2, 32000},
        {"sine-32000-mono-cbr.mp3", 32000, 1, 32000},
        {"sine-22050-stereo-cbr.mp3", 22050, 2, 22050},
        {"sine-22050-mono-vbr.mp3", 22050, 1, 22050},
        {"sine-24000-stereo-vbr.mp3", 24000, 2, 24000},
        {"sine-24000-mono-abr.mp3", 24000, 1, 24000},
        {"sine-16000-stereo-abr.mp3", 16000, 2, 16000},
        {"sine-16000-mono-cbr.mp3", 16000, 1, 16000},
        {"sine-11025-stereo-cbr.mp3", 11025, 2, 11025},
        {"sine-11025-mono-vbr.mp3", 11025, 1, 11025},
        {"sine-12000-stereo-vbr.mp3", 12000, 2, 12000},
        {"sine-12000-mono-abr.mp3", 12000, 1, 12000},
        {"sine-8000-stereo-abr.mp3", 8000, 2, 8000},
        {"sine-8000-mono-cbr.mp3", 8000, 1, 8000},
        {"sine-44100-dual-cbr.mp3", 44100, 2, 44100},
        // Layer II has no gapless header: whole frames of 1152 samples.
        {"sine-44100-stereo-layer2.mp2", 44100, 2, 39 * 1152},
        {"sine-22050-mono-layer2.mp2", 22050, 1, 20 * 1152},
        {"onset-44100-stereo.mp3", 44100, 2, 66150},
    };
    for (const Case &c : cases) {
        for (const bool streamed : {true, false}) {
            const Decoded d = decode(c.file, streamed);
            EXPECT_EQ(d.format.rate, c.rate) << c.file;
            EXPECT_EQ(d.format.channels, c.channels) << c.file;
            EXPECT_EQ(d.frames(), c.frames) << c.file << (streamed ? " streamed" : " preloaded");
        }
    }
}

TEST(Decode, TagsChangeNothingInTheSound) {
    const Decoded plain = decode("sine-44100-stereo-cbr.mp3", true);
    for (const char *tagged : {"tag-id3v1.mp3", "tag-id3v2.mp3", "tag-ape.mp3", "tag-id3v2-ape-id3v1.mp3"}) {
        for (const bool streamed : {true, false}) {
            EXPECT_TRUE(decode(tagged, streamed).pcm == plain.pcm) << tagged;
        }
    }
}

// A loop repeats the decoded sound: no sample lost or added at the seam, and
// no encoder delay decoded again after the rewind. The decoder's filter
// state after a rewind may round a sample differently, by one step.
TEST(Decode, ALoopRepeatsTheSoundSampleForSample) {
    for (const char *file : {"loop-44100-stereo.mp3", "loop-22050-mono.mp3"}) {
        for (const bool streamed : {true, false}) {
            const Decoded once = decode(file, streamed);
            const Decoded thrice = decode(file, streamed, 3);
            ASSERT_EQ(thrice.frames(), 3 * once.frames()) << file;
            for (std::size_t pass = 1; pass < 3; ++pass) {
                const auto from = thrice.pcm.begin() + static_cast<std::ptrdiff_t>(pass * once.pcm.size());
                const auto within_a_step = [](std::int16_t a, std::int16_t b) { return std::abs(a - b) <= 1; };
                EXPECT_TRUE(std::equal(once.pcm.begin(), once.pcm.end(), from, within_a_step))
                    << file << " pass " << pass << (streamed ? " streamed" : " preloaded");
            }
        }
    }
}

TEST(Decode, StreamedAndPreloadedGiveTheSameSound) {
    for (const char *file : {"sine-44100-stereo-cbr.mp3", "sine-8000-mono-cbr.mp3", "sine-44100-stereo-layer2.mp2"}) {
        EXPECT_TRUE(decode(file, true).pcm == decode(file, false).pcm) << file;
    }
}

// A file past 4 GiB (the sound, then a hole that holds no disk) opens and
// plays like any other, on 32-bit CPUs too: 64-bit file offsets throughout.
TEST(Decode, AFileBeyondFourGibibytesPlays) {
    // In the test's own working folder (CTest's: the build's), which no other
    // build's run shares.
    const std::filesystem::path big = std::filesystem::current_path() / "beyond-4-gib.mp3";
    struct Removed {
        std::filesystem::path file;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove(file, ignored);
        }
    } removed{big};  // however the test ends, after the sample has closed it
    std::filesystem::copy_file(fixtures / "sine-44100-stereo-cbr.mp3", big,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(big, (std::uintmax_t{1} << 32) + 4096);
    const Decoded plain = decode("sine-44100-stereo-cbr.mp3", true);

    std::int32_t error = 0;
    auto sample = tambro::Sample::load(big.string().c_str(), true, error);
    ASSERT_TRUE(sample) << "error " << error;
    std::vector<std::int16_t> pcm(plain.pcm.size());
    std::size_t frames = 0;
    for (std::ptrdiff_t got;
         frames < pcm.size() / 2 && (got = sample->read(pcm.data() + 2 * frames, pcm.size() / 2 - frames)) > 0;) {
        frames += static_cast<std::size_t>(got);
    }
    EXPECT_TRUE(pcm == plain.pcm);
}

}  // namespace
