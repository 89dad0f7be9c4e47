// What a sound card does to a sound that plays through ALSA, on the test's
// own card (tests/alsa_device/), which fails on command: it underruns, the
// system suspends it, it is unplugged, or one of its calls hangs. The sound
// goes on from where it was heard, and no call of the library's waits for
// the card. CTest runs this with no sound server and the card as ALSA's
// default device (device-alsa.conf.in).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_output.h"
#include "hold_process.h"
#include "process_probe.h"
#include "tambro.h"
#include "tambro_test/steps.h"
#include "tambro_test/test_card.h"

namespace {

using namespace std::chrono_literals;
using tambro::test::TestCard;
using Clock = TestCard::Clock;

// steps-44100-stereo.mp3: 0.5 s each of these on the left, looped. Where a
// step is cut short or drawn out, the sound skipped or went back.
const std::string steps_file = std::string(TAMBRO_FIXTURES) + "/steps-44100-stereo.mp3";
constexpr std::array<double, 4> step_hz{330, 440, 550, 660};
constexpr double step_seconds = 0.5;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The steps heard, as "index:seconds" in order.
std::string describe(const std::vector<tambro::test::Step> &steps, unsigned rate) {
    std::ostringstream out;
    for (const auto &step : steps) out << step.index << ":" << static_cast<double>(step.frames) / rate << " ";
    return out.str();
}

// Every whole step heard (not the first nor the one still playing) follows
// the one before and lasts its half second, within `tolerance`: the sound
// went on from where it was heard.
void expect_continuous(const TestCard::Played &played, double tolerance) {
    const std::vector<float> left = played.audio.channel(0);
    const auto steps = tambro::test::steps_in(left, played.audio.rate, step_hz);
    ASSERT_GE(steps.size(), 4u) << "too little of the sound was heard: " << describe(steps, played.audio.rate);
    for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
        const double length = static_cast<double>(steps[i].frames) / played.audio.rate;
        EXPECT_EQ(steps[i].index, (steps[i - 1].index + 1) % 4)
            << "a step was skipped: " << describe(steps, played.audio.rate);
        EXPECT_NEAR(length, step_seconds, tolerance)
            << "step " << i << " heard for " << length << " s: " << describe(steps, played.audio.rate);
    }
}

class CardFaults : public ::testing::Test {
protected:
    void SetUp() override { card_.reset(); }
    void TearDown() override {
        TAMBRO_Free();
        card_.reset();
    }

    TestCard card_{TestCard::folder_from_environment()};
};

// Each fault, met well into the third step (1.25 s), while the card holds
// what it was given of the next 200 ms: all of it lost but for the held
// process, which the card plays out before it runs dry.
TEST_F(CardFaults, TheSoundGoesOnFromWhereItWasHeard) {
    struct Case {
        const char *name;
        bool resume_supported;
        void (*fail)(TestCard &);
        std::chrono::milliseconds out;  // how long the card stays failed
        void (*recover)(TestCard &);
        const char *seen;  // how the line of the card's event for the fault begins
    };
    const Case cases[] = {
        {"an underrun", true, [](TestCard &card) { card.underrun(); }, 0ms, nullptr, "xrun"},
        {"run dry while the process was held", true, [](TestCard &) { hold_this_process(300ms); }, 0ms, nullptr,
         "xrun 0"},
        {"suspended, then resumed", true, [](TestCard &card) { card.suspend(); }, 500ms,
         [](TestCard &card) { card.wake(); }, "suspend"},
        {"suspended, on a card that cannot resume", false, [](TestCard &card) { card.suspend(); }, 500ms,
         [](TestCard &card) { card.wake(); }, "suspend"},
        {"unplugged for a second", true, [](TestCard &card) { card.unplug(); }, 1000ms,
         [](TestCard &card) { card.plug_in(); }, "gone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        card_.reset();
        card_.resume_supported(c.resume_supported);
        CapturedOutput output;
        output.start();
        ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
        const std::int32_t steps = TAMBRO_Sample_LoadFile(steps_file.c_str(), 1, 0);
        ASSERT_GT(steps, 0);
        const Clock::time_point asked = Clock::now();
        ASSERT_EQ(TAMBRO_Sample_Play(steps, 0, 0, 1), TAMBRO_OK);
        ASSERT_TRUE(card_.wait_until_played(asked + 1250ms, 2s)) << "the sound was not heard";

        c.fail(card_);
        // While it waits the library spins on nothing.
        if (c.out > 0ms) {
            std::this_thread::sleep_for(c.out / 4);
            const double cpu_before = cpu_seconds();
            std::this_thread::sleep_for(c.out / 2);
            EXPECT_LT(cpu_seconds() - cpu_before, 0.02 * seconds(c.out / 2)) << "something spins while it waits";
            std::this_thread::sleep_for(c.out / 4);
        }
        const Clock::time_point back = Clock::now();
        if (c.recover != nullptr) c.recover(card_);
        EXPECT_TRUE(card_.wait_until_played(back + 1600ms, 3s)) << "the sound did not go on";
        TAMBRO_Free();
        EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";

        const auto events = card_.events();
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const TestCard::Event &e) {
            const std::string line = e.what + " " + e.args;
            return line.rfind(std::string(c.seen) + " ", 0) == 0 || line == c.seen;
        })) << "the card did not meet the fault";
        const TestCard::Played played = card_.played();
        const std::size_t again = played.first_after(back);
        ASSERT_LT(again, played.audio.frames()) << "not heard again";
        EXPECT_LT(played.when(again) - back, 500ms) << "heard again late";
        expect_continuous(played, 0.020);
    }
}

// A call into the card that does not come back: the library's calls still
// return, and so does the program's end. Each case runs in a process of its
// own, which the card's call may keep for good: the child reports each step
// as it returns from it.
class CardCallThatHangs : public CardFaults {
protected:
    struct Report {
        bool ready = false;                // the sound played and the call was blocked
        std::optional<double> play, free;  // seconds each took, if it returned
        std::optional<double> exit;        // from exit() to the process's end
        std::string status;
    };

    // In a child: blocks `call` (for `ms`, or for good) while a sound plays,
    // then makes a Play, TAMBRO_Free and exit(0). A step that does not
    // return within `patience` is reported missing, and the child killed.
    Report run_child(const std::string &call, std::optional<std::chrono::milliseconds> ms,
                     Clock::duration patience = 3s) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            child_main(pipe_fds[1], call, ms);  // does not return
        }
        ::close(pipe_fds[1]);
        Report report;
        std::string text;
        const auto read_line = [&](Clock::duration wait) -> std::optional<std::string> {
            const auto give_up = Clock::now() + wait;
            for (;;) {
                if (const auto end = text.find('\n'); end != std::string::npos) {
                    std::string line = text.substr(0, end);
                    text.erase(0, end + 1);
                    return line;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
                pollfd in{pipe_fds[0], POLLIN, 0};
                if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) <= 0) return std::nullopt;
                char buffer[256];
                const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
                if (got <= 0) return std::nullopt;
                text.append(buffer, static_cast<std::size_t>(got));
            }
        };
        // The sound plays and the block is set before the child's calls.
        Clock::time_point exiting{};
        if (const auto ready = read_line(5s); ready && *ready == "ready") {
            report.ready = true;
            if (const auto play = read_line(patience)) {
                report.play = std::stod(*play);
                if (const auto free = read_line(patience)) {
                    report.free = std::stod(*free);
                    if (read_line(patience)) exiting = Clock::now();
                }
            }
        }
        int status = 0;
        const auto give_up = Clock::now() + patience;
        pid_t done = 0;
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < give_up)
            std::this_thread::sleep_for(2ms);
        if (done == child && exiting != Clock::time_point{}) {
            report.exit = seconds(Clock::now() - exiting);
        } else if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        report.status = WIFEXITED(status)     ? "exit " + std::to_string(WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "?";
        ::close(pipe_fds[0]);
        return report;
    }

    [[noreturn]] void child_main(int out, const std::string &call, std::optional<std::chrono::milliseconds> ms) {
        const auto say = [out](const std::string &line) {
            const std::string text = line + "\n";
            if (::write(out, text.data(), text.size()) < 0) ::_exit(3);
        };
        if (TAMBRO_Init(0) != TAMBRO_OK) ::_exit(2);
        const std::int32_t steps = TAMBRO_Sample_LoadFile(steps_file.c_str(), 1, 0);
        const Clock::time_point asked = Clock::now();
        if (TAMBRO_Sample_Play(steps, 0, 0, 1) != TAMBRO_OK || !card_.wait_until_played(asked + 300ms, 2s)) ::_exit(2);
        const Clock::time_point blocked = Clock::now();
        card_.block(call, ms);
        // A call the library makes on its own is waited for; the others are
        // made by the Play or TAMBRO_Free below.
        if (call == "writei") card_.wait_for("block", blocked, 1s);
        say("ready");
        auto began = Clock::now();
        TAMBRO_Sample_Play(steps, 1000, 0, 1);
        say(std::to_string(seconds(Clock::now() - began)));
        began = Clock::now();
        TAMBRO_Free();
        say(std::to_string(seconds(Clock::now() - began)));
        say("exit");
        std::exit(0);
    }
};

TEST_F(CardCallThatHangs, NeitherTheCallsNorTheProgramsEndWaitForIt) {
    struct Case {
        const char *call;
        std::optional<std::chrono::milliseconds> ms;  // none: for good
    };
    const Case cases[] = {
        {"writei", std::nullopt}, {"drop", 5000ms},        {"prepare", 5000ms},
        {"close", std::nullopt},  {"delay", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + (c.ms ? " for 5 s" : " for good"));
        card_.reset();
        const Report report = run_child(c.call, c.ms);
        if (!report.ready) {
            ADD_FAILURE() << "the sound did not play in the child: " << report.status;
            continue;
        }
        if (!report.play) {
            ADD_FAILURE() << "TAMBRO_Sample_Play had not returned after 3 s";
            continue;
        }
        EXPECT_LT(*report.play, 1.0) << "TAMBRO_Sample_Play waited for the card";
        if (!report.free) {
            ADD_FAILURE() << "TAMBRO_Free had not returned after 3 s";
            continue;
        }
        EXPECT_LT(*report.free, 1.0) << "TAMBRO_Free waited for the card";
        if (!report.exit) {
            ADD_FAILURE() << "the process had not ended 3 s after exit(0): " << report.status;
            continue;
        }
        EXPECT_LT(*report.exit, 1.0) << "the process's end waited for the card";
        EXPECT_EQ(report.status, "exit 0");
    }
}

}  // namespace
