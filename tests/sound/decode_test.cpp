// What the decoder makes of each fixture, without a sound server: the
// format, the exact length a gapless decoder gives, tags that change
// nothing, a tag of many megabytes that costs none, and a loop whose seam
// is as smooth as the rest of the sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    std::int64_t frames() const {
        return format.channels > 0 ? static_cast<std::int64_t>(pcm.size()) / format.channels : 0;
    }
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
        for (auto got = sample->read(chunk.data(), 1000); got > 0; got = sample->read(chunk.data(), 1000)) {
            out.pcm.insert(out.pcm.end(), chunk.begin(),
                           chunk.begin() + static_cast<std::ptrdiff_t>(got) * out.format.channels);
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
    for (const char *tagged : {"tag-id3v1.mp3", "tag-id3v2.mp3", "tag-ape.mp3", "tag-id3v2-ape-id3v1.mp3",
                               "tag-id3v24-picture.mp3", "tag-id3v23-unsync.mp3"}) {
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
    while (frames < pcm.size() / 2) {
        const auto got = sample->read(pcm.data() + 2 * frames, pcm.size() / 2 - frames);
        if (got <= 0) break;
        frames += static_cast<std::size_t>(got);
    }
    EXPECT_TRUE(pcm == plain.pcm);
}

// A file a test makes, removed however the test ends.
struct RemovedAtEnd {
    std::filesystem::path file;
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
};

// A file that decodes to one frame, its first, whole, and the second cut
// short: the decoder holds back a frame found after junk until the next
// one confirms it, and this one has none to.
TEST(Decode, AFileOfOneFrameGivesThatFrame) {
    const std::filesystem::path file = std::filesystem::current_path() / "one-frame.mp3";
    const RemovedAtEnd removed{file};
    std::ifstream in(fixtures / "loop-no-info.mp3", std::ios::binary);
    std::string frames(417 + 417, '\0');  // of 417 and 418 bytes
    in.read(frames.data(), static_cast<std::streamsize>(frames.size()));
    std::ofstream(file, std::ios::binary) << frames;
    for (const bool streamed : {true, false}) {
        const Decoded d = decode(file, streamed);
        EXPECT_EQ(d.frames(), 1152) << (streamed ? "streamed" : "preloaded");
    }
}

#if defined(__linux__)
// The most resident memory this process has had since reset_peak (in KiB),
// or -1 where the kernel cannot say.
long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }
#endif

// Cover art makes ID3v2 tags of many megabytes. One with a 20 MiB picture
// before its title (the picture a hole in the file, so that it takes no
// disk) is skipped without being held in memory, and its title is kept.
TEST(Decode, AHugeTagIsSkippedNotHeld) {
    const std::filesystem::path file = std::filesystem::current_path() / "huge-tag.mp3";
    const RemovedAtEnd removed{file};
    constexpr std::uint32_t picture = 20 << 20;
    const auto syncsafe = [](std::uint32_t n) {
        return std::string{static_cast<char>((n >> 21) & 0x7F), static_cast<char>((n >> 14) & 0x7F),
                           static_cast<char>((n >> 7) & 0x7F), static_cast<char>(n & 0x7F)};
    };
    const auto big_endian = [](std::uint32_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
    };
    const std::string fields{"\0image/jpeg\0\x03\0", 14};
    const std::string title{"\0A huge tag", 11};
    const std::string apic =
        "APIC" + big_endian(static_cast<std::uint32_t>(fields.size()) + picture) + std::string(2, '\0') + fields;
    const std::string tit2 =
        "TIT2" + big_endian(static_cast<std::uint32_t>(title.size())) + std::string(2, '\0') + title;
    std::ifstream in(fixtures / "loop-44100-stereo.mp3", std::ios::binary);
    const std::string audio{std::istreambuf_iterator<char>(in), {}};
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "ID3" << '\3' << '\0' << '\0'
            << syncsafe(static_cast<std::uint32_t>(apic.size() + tit2.size()) + picture) << apic;
        out.seekp(picture, std::ios::cur);
        out << tit2 << audio;
        ASSERT_TRUE(out.good());
    }
    const Decoded plain = decode("loop-44100-stereo.mp3", true);
#if defined(__linux__)
    const bool measured = reset_peak();
    const long before = peak_kib();
#endif
    for (const bool streamed : {true, false}) {
        std::int32_t error = 0;
        auto sample = tambro::Sample::load(file.string().c_str(), streamed, error);
        ASSERT_TRUE(sample) << "error " << error;
        EXPECT_STREQ(sample->name(), "A huge tag");
        std::vector<std::int16_t> pcm, chunk(2000);
        for (auto got = sample->read(chunk.data(), 1000); got > 0; got = sample->read(chunk.data(), 1000)) {
            pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got) * 2);
        }
        EXPECT_TRUE(pcm == plain.pcm) << (streamed ? "streamed" : "preloaded");
    }
#if defined(__linux__)
    if (measured && before > 0) {
        EXPECT_LT(peak_kib() - before, 4 * 1024) << "KiB more at the peak, for a picture of " << (picture >> 10);
    }
#endif
}

}  // namespace
