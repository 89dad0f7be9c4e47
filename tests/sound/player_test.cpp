// The player's states, offline, on a scripted device: what every output
// that writes to a device of its own does alike when the device fails
// under a sound. A lost device rewinds the sound by what it held unheard,
// is waited for on the backoff and never tried faster than its floor, a
// device that cannot take more for now is tried again without loss, and a
// command silences the device before anything else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "outputs/player.h"

namespace {

using namespace std::chrono_literals;
using tambro::Drain;
using tambro::Feed;
using tambro::Fill;
using tambro::OutputCommand;
using Clock = tambro::PlayerClock;

// A sound whose frames are numbered: sample i of frame f is f.
class Counting final : public tambro::Source {
public:
    std::size_t render(std::int16_t *pcm, std::size_t frames) noexcept override {
        if (rewind_ > 0) {
            position_ -= std::min(static_cast<std::int64_t>(rewind_), position_);
            rewound.push_back(rewind_);
            rewind_ = 0;
        }
        const std::size_t got = std::min<std::size_t>(frames, static_cast<std::size_t>(length - position_));
        for (std::size_t i = 0; i < got; ++i)
            pcm[i] = static_cast<std::int16_t>(position_ + static_cast<std::int64_t>(i));
        position_ += static_cast<std::int64_t>(got);
        ++renders;
        return got;
    }
    void rewind(std::size_t frames) noexcept override { rewind_ += frames; }
    const char *name() const noexcept override { return "counting"; }

    std::int64_t length = 1'000'000;
    std::vector<std::size_t> rewound;  // each rewind, as the next render made it
    int renders = 0;

private:
    std::int64_t position_ = 0;
    std::size_t rewind_ = 0;
};

// Each fill takes `block` frames and says it holds `queued` of them unheard,
// paused, so that what it holds is exact; then does what the script says.
struct ScriptedDevice {
    bool open(tambro::PcmFormat) {
        ++opens;
        return opens > failing_opens;
    }
    Fill fill(Feed &feed) {
        std::int16_t pcm[64];
        const std::size_t got = feed.render(pcm, block);
        if (!feed.held()) {
            given.insert(given.end(), pcm, pcm + got);
            feed.queued(queued, false);
        }
        if (!script.empty()) {
            const Fill next = script.front();
            script.pop_front();
            return next;
        }
        return feed.ended() ? Fill::over : Fill::more;
    }
    Drain drain(Clock::duration &left) {
        left = 10ms;
        return drain_result;
    }
    void drop() { ++drops; }
    void close() { ++closes; }
    static Clock::duration silence() { return Clock::duration::max(); }

    int failing_opens = 0;
    int opens = 0;
    int drops = 0;
    int closes = 0;
    std::size_t block = 64;
    std::uint64_t queued = 0;
    std::deque<Fill> script;
    Drain drain_result = Drain::playing;
    std::vector<std::int16_t> given;
};

using State = tambro::Player<ScriptedDevice>::State;

class PlayerTest : public ::testing::Test {
protected:
    void play(tambro::Source &source) {
        commands_.send({OutputCommand::Kind::play, {44100, 1}, &source}, [] {});
        player_.on_command();
    }

    // Waits out the player's timer, and runs it.
    Clock::duration wait_timer() {
        const std::optional<Clock::duration> timeout = player_.timeout(Clock::now());
        EXPECT_TRUE(timeout);
        if (!timeout) return {};
        std::this_thread::sleep_for(*timeout);
        player_.on_timer();
        return *timeout;
    }

    tambro::HandOff<OutputCommand> commands_;
    ScriptedDevice device_;
    tambro::Player<ScriptedDevice> player_{commands_, device_};
    Counting sound_;
};

TEST_F(PlayerTest, ALostDeviceRewindsByWhatItHeldUnheardAndIsWaitedForOnTheFloor) {
    device_.queued = 40;
    device_.script = {Fill::more, Fill::lost};
    play(sound_);  // opens, and the first fill starts it
    ASSERT_EQ(player_.state(), State::playing);
    player_.on_room();  // lost, holding 40 of the 128 frames given
    EXPECT_EQ(player_.state(), State::waiting);
    EXPECT_EQ(device_.closes, 1);
    const std::optional<Clock::duration> timeout = player_.timeout(Clock::now());
    ASSERT_TRUE(timeout);
    EXPECT_GT(*timeout, 90ms) << "tried again before the backoff's floor";

    wait_timer();  // reopened
    ASSERT_EQ(player_.state(), State::playing);
    ASSERT_EQ(sound_.rewound, std::vector<std::size_t>{40});
    ASSERT_EQ(device_.given.size(), 3u * 64);
    EXPECT_EQ(device_.given[128], 128 - 40) << "the sound went on from where it was heard";
}

// An output that will not open, or that opens and fails at once every time,
// is tried on the backoff: never closer together than its floor, never
// further apart than its ceiling.
TEST_F(PlayerTest, RetriesAreNeverFasterThanTheFloorWhateverTheFailure) {
    struct Case {
        const char *name;
        int failing_opens;
        std::deque<Fill> script;
    };
    const Case cases[] = {
        {"will not open", 4, {}},
        {"opens and fails at once", 0, {Fill::lost, Fill::lost, Fill::lost, Fill::lost, Fill::lost}},
    };
    for (const Case &c : cases) {
        ScriptedDevice device;
        device.failing_opens = c.failing_opens;
        device.script = c.script;
        tambro::HandOff<OutputCommand> commands;
        tambro::Player<ScriptedDevice> player(commands, device);
        Counting sound;
        commands.send({OutputCommand::Kind::play, {44100, 1}, &sound}, [] {});
        player.on_command();
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(player.state(), State::waiting) << c.name << ", try " << i;
            const Clock::duration wait = *player.timeout(Clock::now());
            EXPECT_GT(wait, 90ms) << c.name << ", try " << i;
            EXPECT_LE(wait, tambro::Backoff::ceiling) << c.name << ", try " << i;
            std::this_thread::sleep_for(wait);
            player.on_timer();
        }
        EXPECT_EQ(device.opens, 5) << c.name;
    }
}

TEST_F(PlayerTest, ADeviceThatCannotTakeMoreForNowIsTriedAgainWithoutLoss) {
    device_.script = {Fill::stalled};
    play(sound_);
    EXPECT_EQ(player_.state(), State::playing);
    EXPECT_FALSE(player_.wants_room()) << "a stalled device is not polled";
    EXPECT_GT(wait_timer(), 90ms);
    EXPECT_TRUE(player_.wants_room());
    EXPECT_EQ(device_.closes, 0);
    EXPECT_TRUE(sound_.rewound.empty());
    EXPECT_EQ(device_.given.size(), 2u * 64);
}

TEST_F(PlayerTest, ACommandSilencesTheDeviceAndTheOldSoundIsNotReadAgain) {
    play(sound_);
    const int renders = sound_.renders;
    Counting next;
    // Recorded: from here on the old sound is not read, even before the
    // thread has taken the command.
    commands_.send({OutputCommand::Kind::play, {44100, 1}, &next}, [] {});
    player_.on_room();
    EXPECT_EQ(sound_.renders, renders);
    player_.on_command();
    EXPECT_EQ(device_.drops, 1);
    EXPECT_EQ(next.renders, 1) << "the new sound starts at once";
    commands_.send({OutputCommand::Kind::stop, {}, nullptr}, [] {});
    player_.on_command();
    EXPECT_EQ(player_.state(), State::idle);
    EXPECT_EQ(device_.drops, 2);
}

// The tail of a sound that ends plays out; a device lost meanwhile with all
// of it heard has nothing left to wait for, one with some unheard does.
TEST_F(PlayerTest, ASoundThatEndsPlaysOutAndIsOverOnceHeard) {
    struct Case {
        const char *name;
        Drain drain;
        std::uint64_t queued;
        State after;
    };
    const Case cases[] = {
        {"played out", Drain::done, 0, State::idle},
        {"lost with all heard", Drain::lost, 0, State::idle},
        {"lost with some unheard", Drain::lost, 30, State::waiting},
    };
    for (const Case &c : cases) {
        ScriptedDevice device;
        device.queued = c.queued;
        tambro::HandOff<OutputCommand> commands;
        tambro::Player<ScriptedDevice> player(commands, device);
        Counting sound;
        sound.length = 100;  // ends within the second fill
        commands.send({OutputCommand::Kind::play, {44100, 1}, &sound}, [] {});
        player.on_command();
        player.on_room();
        ASSERT_EQ(player.state(), State::draining) << c.name;
        device.drain_result = c.drain;
        std::this_thread::sleep_for(*player.timeout(Clock::now()));
        player.on_timer();
        EXPECT_EQ(player.state(), c.after) << c.name;
    }
}

}  // namespace
