// The output's loop can no longer wait: its poll fails (here the process's
// limit on open files is lowered, for a moment, below the descriptors the
// loop polls, which poll(2) refuses with EINVAL). The sound stops, the
// thread neither spins nor prints, and Play and Free still keep their
// bounds. Runs on the tests' server (PULSE_SERVER), whose monitor it hears.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture_output.h"
#include "process_probe.h"
#include "tambro.h"
#include "tambro_test/recorder.h"

namespace {

using namespace std::chrono_literals;
using tambro::test::Recorder;
using Clock = Recorder::Clock;
constexpr double sound_dbfs = -40;

const std::string tune = std::string(TAMBRO_FIXTURES) + "/sine-44100-stereo-cbr.mp3";

// Lowers the soft limit on open files for its lifetime: no file can be
// opened meanwhile, and a poll of more descriptors than the limit fails.
class FewFiles {
public:
    explicit FewFiles(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FewFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    FewFiles(const FewFiles &) = delete;
    FewFiles &operator=(const FewFiles &) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

TEST(BrokenLoop, TheSoundStopsAndTheThreadWaitsQuietlyAndTheCallsKeepTheirBounds) {
    CapturedOutput output;
    output.start();
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    {
        const Recorder recorder;
        const Clock::time_point asked = Clock::now();
        ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
        ASSERT_TRUE(recorder.wait_for_onset(asked, sound_dbfs, 2s)) << "no sound to begin with";
    }  // its own loop would break too
    {
        // The loop polls its bell, its watch on the socket's folder and the
        // connection, at least: more than two. The server asks for more
        // about twice a second, so the thread polls again, and fails, well
        // within the hold. Nothing else runs meanwhile: the sanitizers'
        // checks, for one, want a descriptor of their own.
        const FewFiles few(2);
        ASSERT_TRUE(few.lowered());
        std::this_thread::sleep_for(1500ms);
    }
    // The loop is not tried again: its stream is gone, and with it what the
    // server held of the sound.
    {
        const Recorder recorder;
        const Clock::time_point from = Clock::now();
        recorder.wait_until(from + 500ms);
        EXPECT_FALSE(recorder.onset(from, sound_dbfs)) << "the sound plays on";
    }
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.05) << "the thread spins on its broken loop";
    auto began = Clock::now();
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    EXPECT_LT(Clock::now() - began, 250ms) << "Play waited";
    began = Clock::now();
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    EXPECT_LT(Clock::now() - began, 1s) << "Free waited";
    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";

    // A later Init has a loop of its own.
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    EXPECT_EQ(TAMBRO_Sample_Play(TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0), 0, 0, 1), TAMBRO_OK);
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
}

}  // namespace
