// The sound card failing while a sound plays, and coming back: the library
// waits for it quietly and without spinning, a Play or Free meanwhile
// returns at once, and the sound goes on where it was once the card is
// back. CTest runs this with no sound server and the test's own card (see
// fifo-alsa.conf.in). The card is unplugged as a USB card is: its FIFO's
// reader goes (the next write fails), and ALSA's configuration no longer
// has the device (an open fails) until the test puts both back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "capture_output.h"
#include "process_probe.h"
#include "tambro.h"
#include "tambro_test/pitch.h"
#include "tambro_test/recorder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

const fs::path fixtures = TAMBRO_FIXTURES;
constexpr double sound_dbfs = -40;

class CardLoss : public ::testing::Test {
protected:
    void SetUp() override {
        const char *fifo = std::getenv("TAMBRO_TEST_FIFO");
        ASSERT_NE(fifo, nullptr) << "run through CTest, which names the card's FIFO";
        fifo_ = fifo;
        const char *config = std::getenv("ALSA_CONFIG_PATH");
        ASSERT_NE(config, nullptr);
        config_ = config;
        std::ifstream in(config_);
        plugged_config_.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(plugged_config_.empty()) << config_;
        recorder_ = std::make_unique<Recorder>();
        output_.start();
        ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    }
    void TearDown() override {
        TAMBRO_Free();
        // The output's thread drops what the card holds after Free has
        // returned, and this card lets it out into the FIFO as it plays: its
        // reader stays until it has (alsa-lib's file plugin cannot meet a
        // reader that goes during a drop).
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(output_.stop(), "") << "the library wrote to the terminal";
        recorder_.reset();
        write_config(plugged_config_);
        fs::remove(fifo_);
    }

    // steps-44100-stereo.mp3 holds 0.5 s each of 330, 440, 550 and 660 Hz
    // on the left: what is heard tells where the sound is.
    static std::int32_t steps() {
        const std::int32_t handle = TAMBRO_Sample_LoadFile((fixtures / "steps-44100-stereo.mp3").c_str(), 1, 0);
        EXPECT_GT(handle, 0);
        return handle;
    }

    // The pitch heard on the left from `skip` after the next onset from
    // `after` on, for 80 ms; 0 when nothing is heard within `timeout`.
    double pitch_heard(Clock::time_point after, Clock::duration timeout, Clock::duration skip = 20ms) {
        const auto onset = recorder_->wait_for_onset(after, sound_dbfs, timeout);
        if (!onset) return 0;
        onset_ = *onset;
        recorder_->wait_until(*onset + skip + 80ms);
        return tambro::test::frequency_hz(recorder_->audio(*onset + skip, *onset + skip + 80ms).channel(0),
                                          Recorder::rate);
    }

    // alsa-lib reads its configuration again when a file's inode or mtime,
    // in whole seconds, has changed; an inode can come back at once, so each
    // version is given a time of its own.
    void write_config(const std::string &text) {
        static int version = 0;
        const fs::path next = config_.string() + ".next";
        std::ofstream(next) << text;
        fs::last_write_time(next, fs::file_time_type::clock::now() + std::chrono::seconds(++version));
        fs::rename(next, config_);
    }

    // The device leaves the configuration before the reader goes, and comes
    // back after it is there again, so that no try to open the card finds a
    // FIFO without a reader (whose open would wait for one).
    void unplug() {
        write_config("pcm.!default {\n    type hw\n    card 99\n}\n");
        recorder_.reset();
    }

    void plug_in() {
        recorder_ = std::make_unique<Recorder>();
        write_config(plugged_config_);
    }

    fs::path fifo_;
    fs::path config_;
    std::string plugged_config_;
    std::unique_ptr<Recorder> recorder_;
    CapturedOutput output_;
    Clock::time_point onset_;
};

TEST_F(CardLoss, TheSoundWaitsWithoutSpinningAndGoesOnWhereItWas) {
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(TAMBRO_Sample_Play(steps(), 900, 0, 1), TAMBRO_OK);
    EXPECT_NEAR(pitch_heard(asked, 1s), 440, 4.4) << "heard before the card went";

    unplug();
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.02) << "something spins while the card is gone";

    // Last heard 1 s into the sound, at the end of the 440 Hz step, and gone
    // for 1.3 s. Within half a second of there is that step or the next;
    // from the top, or played on as if heard meanwhile, is 330 Hz, and more
    // than half a second ahead 660 Hz.
    const Clock::time_point back = Clock::now();
    plug_in();
    const double heard = pitch_heard(back, 2s);
    EXPECT_TRUE(std::abs(heard - 440) < 4.4 || std::abs(heard - 550) < 5.5) << heard << " Hz once the card was back";
    EXPECT_LT(onset_ - back, 1s) << "the sound came back late";
}

TEST_F(CardLoss, PlayAndFreeDoNotWaitForIt) {
    ASSERT_EQ(TAMBRO_Sample_Play(steps(), 0, 0, 1), TAMBRO_OK);
    EXPECT_NE(pitch_heard(Clock::now(), 1s), 0);
    unplug();
    std::this_thread::sleep_for(300ms);

    struct Call {
        const char *name;
        std::int32_t (*call)(std::int32_t);
    };
    const Call calls[] = {
        {"Play", [](std::int32_t sample) { return TAMBRO_Sample_Play(sample, 1600, 0, 1); }},
        {"Free", [](std::int32_t) { return TAMBRO_Free(); }},
    };
    const std::int32_t sample = steps();
    for (const Call &c : calls) {
        const auto began = Clock::now();
        EXPECT_EQ(c.call(sample), TAMBRO_OK) << c.name;
        EXPECT_LT(Clock::now() - began, 100ms) << c.name << " waited for the card";
    }
    plug_in();
}

// A sound that waits for the card is replaced by the next Play, and the new
// one is what comes back.
TEST_F(CardLoss, APlayWhileTheCardIsGoneIsWhatComesBack) {
    ASSERT_EQ(TAMBRO_Sample_Play(steps(), 0, 0, 1), TAMBRO_OK);
    EXPECT_NE(pitch_heard(Clock::now(), 1s), 0);
    unplug();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(TAMBRO_Sample_Play(steps(), 1500, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(300ms);
    const Clock::time_point back = Clock::now();
    plug_in();
    EXPECT_NEAR(pitch_heard(back, 2s), 660, 6.6);
}

}  // namespace
