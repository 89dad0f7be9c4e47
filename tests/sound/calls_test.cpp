// The four calls' answers to good and bad use, on a real sound server: every
// argument checked, every state respected, no broken file able to crash,
// hang or spin the library, and never a byte on the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "capture_output.h"
#include "process_probe.h"
#include "tambro.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path fixtures = TAMBRO_FIXTURES;
const fs::path good_file = fixtures / "sine-44100-stereo-cbr.mp3";

// Every test checks that the library wrote nothing on stdout or stderr.
class Calls : public ::testing::Test {
protected:
    void SetUp() override { output_.start(); }
    void TearDown() override {
        TAMBRO_Free();
        EXPECT_EQ(output_.stop(), "") << "the library wrote to the terminal";
    }

    fs::path scratch(const std::string &name) {
        const fs::path dir = fs::temp_directory_path() / ("tambro-calls-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir / name;
    }

    CapturedOutput output_;
};

TEST_F(Calls, EveryCallBeforeInitAndAfterFreeIsAStateError) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(TAMBRO_Sample_LoadFile(good_file.c_str(), 1, 0), TAMBRO_ERR_STATE);
        EXPECT_EQ(TAMBRO_Sample_Play(1, 0, 0, 1), TAMBRO_ERR_STATE);
        EXPECT_EQ(TAMBRO_Free(), TAMBRO_ERR_STATE);
        ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
        EXPECT_EQ(TAMBRO_Init(0), TAMBRO_ERR_STATE) << "a second Init";
        EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    }
}

TEST_F(Calls, ArgumentsOutsideTheirRangeAreRefused) {
    EXPECT_EQ(TAMBRO_Init(1), TAMBRO_ERR_ARGUMENT);
    EXPECT_EQ(TAMBRO_Init(-1), TAMBRO_ERR_ARGUMENT);
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t handle = TAMBRO_Sample_LoadFile(good_file.c_str(), 1, 0);
    ASSERT_GT(handle, 0);

    struct Case {
        const char *what;
        std::function<std::int32_t()> call;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"NULL name", [] { return TAMBRO_Sample_LoadFile(nullptr, 1, 0); }, TAMBRO_ERR_ARGUMENT},
        {"streamed 2", [] { return TAMBRO_Sample_LoadFile(good_file.c_str(), 2, 0); }, TAMBRO_ERR_ARGUMENT},
        {"flags 1", [] { return TAMBRO_Sample_LoadFile(good_file.c_str(), 1, 1); }, TAMBRO_ERR_ARGUMENT},
        {"start -1 ms", [=] { return TAMBRO_Sample_Play(handle, -1, 0, 0); }, TAMBRO_ERR_ARGUMENT},
        {"gain +1 dB", [=] { return TAMBRO_Sample_Play(handle, 0, 1, 0); }, TAMBRO_ERR_ARGUMENT},
        {"gain below the minimum", [=] { return TAMBRO_Sample_Play(handle, 0, TAMBRO_MIN_GAIN_DB - 1, 0); },
         TAMBRO_ERR_ARGUMENT},
        {"loop 2", [=] { return TAMBRO_Sample_Play(handle, 0, 0, 2); }, TAMBRO_ERR_ARGUMENT},
        {"handle 0", [] { return TAMBRO_Sample_Play(0, 0, 0, 0); }, TAMBRO_ERR_HANDLE},
        {"negative handle", [] { return TAMBRO_Sample_Play(-3, 0, 0, 0); }, TAMBRO_ERR_HANDLE},
        {"unknown handle", [=] { return TAMBRO_Sample_Play(handle + 1, 0, 0, 0); }, TAMBRO_ERR_HANDLE},
        {"quietest gain", [=] { return TAMBRO_Sample_Play(handle, 0, TAMBRO_MIN_GAIN_DB, 0); }, TAMBRO_OK},
        {"start past the end", [=] { return TAMBRO_Sample_Play(handle, 3'600'000, 0, 1); }, TAMBRO_OK},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(Calls, AHandleDiesWithFreeAndIsNotReused) {
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t first = TAMBRO_Sample_LoadFile(good_file.c_str(), 0, 0);
    ASSERT_GT(first, 0);
    ASSERT_EQ(TAMBRO_Free(), TAMBRO_OK);
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    EXPECT_EQ(TAMBRO_Sample_Play(first, 0, 0, 0), TAMBRO_ERR_HANDLE);
    EXPECT_NE(TAMBRO_Sample_LoadFile(good_file.c_str(), 0, 0), first);
}

TEST_F(Calls, SamplesUpToTheLimitLoadAndOneMoreIsRefused) {
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    for (int i = 0; i < TAMBRO_MAX_SAMPLES; ++i) {
        ASSERT_GT(TAMBRO_Sample_LoadFile(good_file.c_str(), i % 2, 0), 0) << "sample " << i;
    }
    EXPECT_EQ(TAMBRO_Sample_LoadFile(good_file.c_str(), 1, 0), TAMBRO_ERR_NO_MEMORY);
}

// Files that are not what they should be: each load answers within a second
// with an error, or with a handle whose playback is harmless.
TEST_F(Calls, BrokenFilesGiveAnErrorOrAHarmlessHandle) {
    const fs::path fifo = scratch("fifo.mp3");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path unreadable = scratch("unreadable.mp3");
    fs::copy_file(good_file, unreadable, fs::copy_options::overwrite_existing);
    fs::permissions(unreadable, fs::perms::none);
    const bool root = ::geteuid() == 0;  // root reads it all the same

    struct Case {
        fs::path file;
        std::int32_t expected;  // 1: a handle; 0: an error or a handle
    };
    const Case cases[] = {
        {scratch("missing.mp3"), TAMBRO_ERR_FILE},
        {fixtures, TAMBRO_ERR_FILE},  // a directory
        {fifo, TAMBRO_ERR_FILE},
        {"/dev/zero", TAMBRO_ERR_FILE},
        {unreadable, root ? 1 : TAMBRO_ERR_FILE},
        {fixtures / "broken-empty.mp3", TAMBRO_ERR_FORMAT},
        {fixtures / "broken-text.mp3", TAMBRO_ERR_FORMAT},
        {fixtures / "broken-id3-only.mp3", TAMBRO_ERR_FORMAT},
        {fixtures / "broken-huge-tag.mp3", TAMBRO_ERR_FORMAT},  // a tag that claims 20 MiB more than there is
        {fixtures / "broken-random.mp3", 0},                    // may hold something that looks like a frame
        {fixtures / "broken-truncated.mp3", 1},
    };
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    for (const Case &c : cases) {
        for (std::int32_t streamed : {0, 1}) {
            const auto began = std::chrono::steady_clock::now();
            const std::int32_t result = TAMBRO_Sample_LoadFile(c.file.c_str(), streamed, 0);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << c.file;
            if (c.expected == 1) {
                ASSERT_GT(result, 0) << c.file << " streamed " << streamed;
            }
            if (result > 0) {
                EXPECT_EQ(TAMBRO_Sample_Play(result, 0, 0, 1), TAMBRO_OK);
                std::this_thread::sleep_for(200ms);
            } else if (c.expected != 0) {
                EXPECT_EQ(result, c.expected) << c.file << " streamed " << streamed;
            }
        }
    }
    fs::remove_all(fifo.parent_path());
}

// A streamed file changed under the playing sound: cut to nothing, cut in
// half, or deleted. Playback goes on or ends quietly, never spins, and
// TAMBRO_Free still returns at once.
TEST_F(Calls, AStreamedFileChangedWhilePlayingIsHarmless) {
    struct Case {
        const char *what;
        void (*change)(const fs::path &);
    };
    const Case cases[] = {
        {"cut to nothing", [](const fs::path &file) { fs::resize_file(file, 0); }},
        {"cut in half", [](const fs::path &file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        {"deleted", [](const fs::path &file) { fs::remove(file); }},
    };
    for (const Case &c : cases) {
        const fs::path file = scratch("changing.mp3");
        fs::copy_file(good_file, file, fs::copy_options::overwrite_existing);
        ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
        const std::int32_t sample = TAMBRO_Sample_LoadFile(file.c_str(), 1, 0);
        ASSERT_GT(sample, 0);
        ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
        std::this_thread::sleep_for(300ms);
        c.change(file);
        std::this_thread::sleep_for(1500ms);  // the loop comes round to the change

        // Playing costs about 1% of a core, ten times that in a sanitizer's
        // build; a spinning thread takes all of one.
        const double cpu_before = cpu_seconds();
        std::this_thread::sleep_for(500ms);
        EXPECT_LT(cpu_seconds() - cpu_before, 0.25) << c.what << ": something spins";
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << c.what;
    }
}

}  // namespace
