// With no sound server and no sound card: Init fails fast and quietly, and
// nothing afterwards crashes, spins or leaves a thread behind.
// CTest runs this with PULSE_SERVER and PipeWire's runtime folder naming
// sockets nobody listens on, and ALSA_CONFIG_PATH naming an empty
// configuration.
#include <gtest/gtest.h>

#include <chrono>

#include "capture_output.h"
#include "process_probe.h"
#include "tambro.h"

namespace {

TEST(NoOutput, InitFailsQuicklyAndEveryLaterCallIsHarmless) {
    const long threads_before = threads_in_process();
    CapturedOutput output;
    output.start();

    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(TAMBRO_Init(0), TAMBRO_ERR_DEVICE);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

    const std::string file = std::string(TAMBRO_FIXTURES) + "/sine-44100-stereo-cbr.mp3";
    const std::int32_t handle = TAMBRO_Sample_LoadFile(file.c_str(), 1, 0);
    EXPECT_EQ(handle, TAMBRO_ERR_STATE);
    EXPECT_EQ(TAMBRO_Sample_Play(handle, 0, 0, 1), TAMBRO_ERR_STATE);
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_ERR_STATE);

    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";
    EXPECT_EQ(threads_settled_at(threads_before), threads_before) << "a thread was left running";
}

}  // namespace
