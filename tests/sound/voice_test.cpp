// A voice rewound by an output that lost what it had queued: the next
// render gives the sound from that many frames earlier, across a loop's
// seam, and a sound that had ended goes on again. A loop over junk and
// damage, and over its file written to while it plays. Offline: checked
// against the same files decoded straight through.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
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
std::vector<std::int16_t> decoded(const std::filesystem::path &file) {
    std::int32_t error = 0;
    auto sample = tambro::Sample::load((fixtures / file).c_str(), false, error);
    EXPECT_TRUE(sample) << file << ": error " << error;
    std::vector<std::int16_t> pcm;
    if (!sample) return pcm;
    std::vector<std::int16_t> block(4096 * 2);
    for (auto got = sample->read(block.data(), 4096); got > 0; got = sample->read(block.data(), 4096)) {
        pcm.insert(pcm.end(), block.begin(),
                   block.begin() + static_cast<std::ptrdiff_t>(got) * sample->format().channels);
    }
    return pcm;
}

// Up to `frames` frames of a stereo voice, pulled as an output pulls them, a
// tenth of a second at a time, until the sound ends.
std::vector<std::int16_t> play(tambro::Voice &voice, std::size_t frames) {
    std::vector<std::int16_t> pcm(frames * 2);
    std::size_t done = 0;
    while (done < frames) {
        const std::size_t asked = std::min<std::size_t>(4410, frames - done);
        const std::size_t got = voice.render(pcm.data() + done * 2, asked);
        done += got;
        if (got < asked) break;
    }
    pcm.resize(done * 2);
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

// The largest difference between `a` from frame `from` on and `b` from
// frame `at` on, over `frames` stereo frames; INT16_MAX when either is short.
int largest_difference(const std::vector<std::int16_t> &a, std::size_t from, const std::vector<std::int16_t> &b,
                       std::size_t at, std::size_t frames) {
    if ((from + frames) * 2 > a.size() || (at + frames) * 2 > b.size()) return INT16_MAX;
    int largest = 0;
    for (std::size_t i = 0; i < frames * 2; ++i) largest = std::max(largest, std::abs(a[from * 2 + i] - b[at * 2 + i]));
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
        {"into the last frame, across the seam", true, 0, 44000, 300, 43700},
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
            ASSERT_EQ(got, check) << c.name << (streamed ? ", streamed" : ", preloaded");
            std::vector<std::int16_t> wanted;
            for (std::int64_t frame = c.expected; frame < c.expected + static_cast<std::int64_t>(check); ++frame) {
                const auto at = whole.begin() + static_cast<std::ptrdiff_t>((frame % length) * 2);
                wanted.insert(wanted.end(), at, at + 2);
            }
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
        // Read by walking the tag's frames: past an 8 KiB picture, out of
        // UTF-8 and out of unsynchronised UTF-16.
        {"tag-id3v24-picture.mp3", "Tagged sine \u266a"},
        {"tag-id3v23-unsync.mp3", "Tagged sine \u266a"},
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

// Junk around and inside a loop's frames, as files in the wild carry it
// (tests/fixtures/README.md): each pass is the clean sound, with no gap at
// the seam and nothing of the junk added; a damaged stretch is short and
// never louder than the sound; and a rewind lands where the sound played,
// across the seam and past the damage.
TEST(VoiceJunk, TheLoopRidesOverJunkAndDamage) {
    struct Case {
        const char *file;
        const char *clean;                   // the same sound undamaged
        std::size_t length;                  // one pass, in frames
        std::size_t damage_from, damage_to;  // where a pass may differ from the clean sound
        std::size_t lost;                    // frames of the clean sound missing there
    };
    const Case cases[] = {
        {"loop-ape-picture.mp3", "loop-44100-stereo.mp3", 44100, 0, 0, 0},
        {"loop-zeros-end-2k.mp3", "loop-44100-stereo.mp3", 44100, 0, 0, 0},
        {"loop-zeros-end-64k.mp3", "loop-44100-stereo.mp3", 44100, 0, 0, 0},
        {"loop-random-end-2k.mp3", "loop-44100-stereo.mp3", 44100, 0, 0, 0},
        // With nothing to say where the sound ends, the decoder goes on into
        // the junk, which holds what passes for a frame of the loop's own.
        {"loop-no-info-random-end-2k.mp3", "loop-no-info.mp3", 43 * 1152, 0, 0, 0},
        // The junk begins at the loop's 21359th frame. What passes for a
        // frame in it runs on over the next five of the loop's frames, which
        // are lost with it, and the three after those decode without what
        // they share with the frames before.
        {"loop-random-middle-2k.mp3", "loop-44100-stereo.mp3", 44100 - 5 * 1152, 21359, 21359 + 3 * 1152, 5 * 1152},
        // Cut inside its seventh frame: six whole, less the encoder's delay.
        {"broken-truncated.mp3", "sine-44100-stereo-cbr.mp3", 6 * 1152 - 1105, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const std::vector<std::int16_t> clean = decoded(c.clean);
        ASSERT_GE(clean.size(), (c.length + c.lost) * 2);
        double clean_energy = 0;
        int clean_peak = 0;
        for (const std::int16_t v : clean) {
            clean_energy += v * v;
            clean_peak = std::max(clean_peak, std::abs(static_cast<int>(v)));
        }
        const double clean_rms = std::sqrt(clean_energy / static_cast<double>(clean.size()));
        const std::size_t rewound_to = c.length * 7 / 10;  // past the damage
        ASSERT_GT(rewound_to, c.damage_to);
        for (const bool streamed : {true, false}) {
            const std::string where = std::string(c.file) + (streamed ? ", streamed" : ", preloaded");
            auto sample = load(c.file, streamed);
            if (!sample) continue;
            tambro::Voice voice(*sample, {.start_frame = 0, .gain = 1.0f, .loop = true});
            const std::size_t played = 2 * c.length + rewound_to;
            const std::vector<std::int16_t> heard = play(voice, played);
            if (heard.size() != played * 2) {
                ADD_FAILURE() << where << ": the loop ended after " << heard.size() / 2 << " frames";
                continue;
            }

            for (std::size_t pass = 0; pass < 2; ++pass) {
                const std::size_t at = pass * c.length;
                EXPECT_LE(largest_difference(heard, at, clean, 0, c.damage_from), seek_tolerance)
                    << where << ", pass " << pass << ", before the damage";
                EXPECT_LE(
                    largest_difference(heard, at + c.damage_to, clean, c.damage_to + c.lost, c.length - c.damage_to),
                    seek_tolerance)
                    << where << ", pass " << pass << ", after the damage";
                // Never louder than the sound, a frame's length at a time.
                for (std::size_t from = c.damage_from; from < c.damage_to; from += 1152) {
                    const std::size_t to = std::min(from + 1152, c.damage_to);
                    double energy = 0;
                    int peak = 0;
                    for (std::size_t i = (at + from) * 2; i < (at + to) * 2; ++i) {
                        energy += heard[i] * heard[i];
                        peak = std::max(peak, std::abs(static_cast<int>(heard[i])));
                    }
                    EXPECT_LE(std::sqrt(energy / static_cast<double>((to - from) * 2)), 1.3 * clean_rms)
                        << where << ", pass " << pass << ", frame " << from;
                    EXPECT_LE(peak, 1.5 * clean_peak) << where << ", pass " << pass << ", frame " << from;
                }
            }

            // Back into the second pass past the damage, then back before
            // it to play across it again: the place is where it played.
            voice.rewind(c.length);
            const std::vector<std::int16_t> past = play(voice, 2000);
            EXPECT_LE(largest_difference(past, 0, heard, c.length + rewound_to, 2000), seek_tolerance)
                << where << ": rewound past the damage";
            const std::size_t before = c.damage_from > 2000 ? c.damage_from - 2000 : 0;
            voice.rewind(rewound_to + 2000 - before);
            const std::vector<std::int16_t> across = play(voice, c.damage_to + 2000 - before);
            EXPECT_LE(largest_difference(across, 0, heard, c.length + before, c.damage_to + 2000 - before),
                      seek_tolerance)
                << where << ": rewound to play across the damage";
            // Back into the last frame of the first pass, which has no frame
            // after it to confirm it but where the sound has played.
            voice.rewind(c.damage_to + 2000 + 300);
            const std::vector<std::int16_t> seam = play(voice, 1000);
            EXPECT_LE(largest_difference(seam, 0, heard, c.length - 300, 1000), seek_tolerance)
                << where << ": rewound into the last frame";
        }
    }
}

// The file written to under a playing voice: cut, grown, written over in
// place with another sound or with something that does not decode. What
// plays is the sound, then from its next pass on the file as it is now, or
// silence; never bytes of the one decoded with the other's.
TEST(VoiceFileChanges, TheSoundThenTheFileAsItIsNowOrSilence) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::current_path() / "voice-file-changes";  // the build's, as CTest runs it
    fs::create_directories(dir);
    const auto bytes_of = [](const fs::path &file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    enum class Change { cut, grow, write_over };
    struct Case {
        const char *what;
        const char *before;  // the fixture the voice begins on
        std::size_t played;  // frames played before the change
        Change change;
        fs::path with;        // the fixture appended or written over it
        std::uintmax_t size;  // what it is cut to
        fs::path then;        // what the file decodes to afterwards; empty: nothing at all
    };
    const Case cases[] = {
        {"cut inside its last frames", "loop-44100-stereo.mp3", 10000, Change::cut, "", 17000, dir / "cut.mp3"},
        {"cut to nothing", "loop-44100-stereo.mp3", 10000, Change::cut, "", 0, ""},
        {"grown by random bytes", "loop-44100-stereo.mp3", 10000, Change::grow, "broken-random.mp3", 0,
         "loop-44100-stereo.mp3"},
        {"written over with a sound of its format", "loop-44100-stereo.mp3", 10000, Change::write_over,
         "sine-44100-stereo-cbr.mp3", 0, "sine-44100-stereo-cbr.mp3"},
        {"written over with a sound of another rate", "loop-44100-stereo.mp3", 10000, Change::write_over,
         "sine-22050-stereo-cbr.mp3", 0, ""},
        {"written over with random bytes", "loop-44100-stereo.mp3", 10000, Change::write_over, "broken-random.mp3", 0,
         ""},
        // Longer than what the decoder reads at a time: the change comes in
        // the middle of a pass, and its next read lands inside the new file:
        // one of another length, and one whose frames lie where the sweep's
        // do, which a decoder reading on would splice to them.
        {"written over in the middle of a pass", "sweep-44100-stereo.mp3", 88200, Change::write_over,
         "loop-zeros-end-64k.mp3", 0, "loop-zeros-end-64k.mp3"},
        {"written over in the middle of a pass, frame for frame", "sweep-44100-stereo.mp3", 88200, Change::write_over,
         dir / "silenced.mp3", 0, dir / "silenced.mp3"},
    };
    std::ofstream(dir / "cut.mp3", std::ios::binary) << bytes_of(fixtures / "loop-44100-stereo.mp3").substr(0, 17000);
    {
        // The sweep's frames (CBR 128 kbit/s at 44.1 kHz: 417 bytes, and one
        // more where the header's padding bit is set) with everything after
        // their headers zeroed: silence, but for the Info frame first.
        std::string silenced = bytes_of(fixtures / "sweep-44100-stereo.mp3");
        std::size_t at = 0;
        for (bool first = true; at + 4 <= silenced.size(); first = false) {
            const std::size_t size = 417 + ((static_cast<unsigned char>(silenced[at + 2]) >> 1) & 1);
            if (!first) std::fill_n(silenced.begin() + static_cast<std::ptrdiff_t>(at + 4), size - 4, '\0');
            at += size;
        }
        ASSERT_EQ(at, silenced.size());
        std::ofstream(dir / "silenced.mp3", std::ios::binary) << silenced;
    }
    for (const Case &c : cases) {
        const fs::path file = dir / "playing.mp3";
        fs::copy_file(fixtures / c.before, file, fs::copy_options::overwrite_existing);
        // Older than any write to come, however coarse the file system's clock.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
        const std::vector<std::int16_t> before = decoded(c.before);
        const std::vector<std::int16_t> then = c.then.empty() ? std::vector<std::int16_t>{} : decoded(c.then);

        std::int32_t error = 0;
        auto sample = tambro::Sample::load(file.c_str(), true, error);
        ASSERT_TRUE(sample) << c.what << ": error " << error;
        tambro::Voice voice(*sample, {.start_frame = 0, .gain = 1.0f, .loop = true});
        std::vector<std::int16_t> heard = play(voice, c.played);
        switch (c.change) {
        case Change::cut:
            fs::resize_file(file, c.size);
            break;
        case Change::grow:
            std::ofstream(file, std::ios::binary | std::ios::app) << bytes_of(fixtures / c.with);
            break;
        case Change::write_over:  // in place, as cp does: the same file, truncated and written
            std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes_of(fixtures / c.with);
            break;
        }
        constexpr std::size_t afterwards = 6 * 44100;
        const std::vector<std::int16_t> rest = play(voice, afterwards);
        heard.insert(heard.end(), rest.begin(), rest.end());

        // The sound as it was, at least as far as it had played before the
        // change and at most to the end of its pass.
        std::size_t old = 0;
        while (old < std::min(heard.size(), before.size()) && std::abs(heard[old] - before[old]) <= seek_tolerance) {
            ++old;
        }
        old /= 2;
        EXPECT_GE(old, c.played) << c.what;
        if (c.then.empty()) {
            EXPECT_EQ(heard.size(), old * 2) << c.what << ": more than the sound as it was";
            continue;
        }
        // Then the file as it is now, pass after pass, from its start.
        if (heard.size() < (c.played + afterwards) * 2) {
            ADD_FAILURE() << c.what << ": the loop ended after " << heard.size() / 2 << " frames";
            continue;
        }
        const std::size_t length = then.size() / 2;
        for (std::size_t at = old; at < heard.size() / 2; at += length) {
            EXPECT_LE(largest_difference(heard, at, then, 0, std::min(length, heard.size() / 2 - at)), seek_tolerance)
                << c.what << ": the pass from frame " << at;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
