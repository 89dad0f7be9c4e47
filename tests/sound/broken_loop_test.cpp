// The output's loop can no longer wait: its poll fails (here the process's
// limit on open files is lowered below the descriptors the loop polls,
// which poll(2) refuses with EINVAL). The sound stops, the thread neither
// spins nor prints, and Play and Free still keep their bounds. Runs on the
// tests' server (PULSE_SERVER).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture_output.h"
#include "process_probe.h"
#include "tambro.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

TEST(BrokenLoop, TheThreadWaitsQuietlyAndTheCallsKeepTheirBounds) {
    CapturedOutput output;
    output.start();
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    ASSERT_GT(sample, 0);
    ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(300ms);
    double spent = 0;
    Clock::duration play_took{}, free_took{};
    {
        // The loop polls its bell, its watch on the socket's folder and the
        // connection, at least: more than two.
        const FewFiles few(2);
        ASSERT_TRUE(few.lowered());
        // The server asks for more about twice a second, so the thread polls
        // again within a second, and fails.
        std::this_thread::sleep_for(1s);
        const double cpu_before = cpu_seconds();
        std::this_thread::sleep_for(1s);
        spent = cpu_seconds() - cpu_before;
        auto began = Clock::now();
        EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
        play_took = Clock::now() - began;
        began = Clock::now();
        EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
        free_took = Clock::now() - began;
    }
    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";
    EXPECT_LT(spent, 0.05) << "the thread spins on its broken loop";
    EXPECT_LT(play_took, 250ms) << "Play waited";
    EXPECT_LT(free_took, 1s) << "Free waited";

    // A later Init has a loop of its own.
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    EXPECT_EQ(TAMBRO_Sample_Play(TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0), 0, 0, 1), TAMBRO_OK);
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
}

}  // namespace
