// TestCard: the test's side of the ALSA sound card in tests/alsa_device/
// (device.cpp says what each command does to it): commands written to its
// control file, which it reads at once, and its record of what it played
// and when, read back.
//
// A test's ALSA configuration (device-alsa.conf.in) names the files in one
// folder; CTest gives the folder to the test as TAMBRO_TEST_CARD.
//
// Not thread-safe; one TestCard a folder.
#ifndef TAMBRO_TEST_TEST_CARD_H
#define TAMBRO_TEST_TEST_CARD_H

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tambro_test/audio.h"

namespace tambro::test {

class TestCard {
public:
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the card's own

    // The card whose files are in `folder` (made if missing), working, with
    // nothing recorded.
    explicit TestCard(std::filesystem::path folder);

    // TAMBRO_TEST_CARD's folder; throws std::runtime_error when it is unset.
    static std::filesystem::path folder_from_environment();

    // Back to a working card with nothing recorded.
    void reset();

    // Each takes effect at once, on the PCM that is open and on later opens.
    void underrun();                  // the running PCM underruns, what it held unplayed
    void suspend();                   // the system sleeps: -ESTRPIPE
    void wake();                      // a resume or prepare goes through again
    void unplug();                    // -ENODEV from everything, and no open
    void plug_in();                   // opens work again
    void resume_supported(bool yes);  // for the PCMs opened from now on
    // `call` (open, hw_params, prepare, start, writei, drop, delay, resume,
    // close) sleeps inside each time it is made, until released or for `ms`.
    void block(const std::string &call, std::optional<std::chrono::milliseconds> ms = std::nullopt);
    void release(const std::string &call);

    struct Event {
        Clock::time_point time;
        std::string what;  // "open", "play", "xrun", "block", ...
        std::string args;  // the rest of the line
    };
    std::vector<Event> events() const;

    // The first event `what` at or after `after`, waiting up to `timeout`.
    std::optional<Event> wait_for(const std::string &what, Clock::time_point after, Clock::duration timeout) const;

    // What the card played, every frame in order, as floats at the rate and
    // channels of its last setup, with when each frame began to play.
    struct Played {
        Audio audio;
        // Frame `frame` began to play at this time.
        Clock::time_point when(std::size_t frame) const;
        // The first frame that began at or after `time`; frames() when none.
        std::size_t first_after(Clock::time_point time) const;

        struct Chunk {
            std::size_t end;  // one past its last frame
            Clock::time_point ended;
        };
        std::vector<Chunk> chunks;
    };
    Played played() const;

    // Waits until frames that began at or after `time` have been played, or
    // up to `timeout`; false when they had not.
    bool wait_until_played(Clock::time_point time, Clock::duration timeout) const;

private:
    void write_control() const;

    std::filesystem::path folder_;
    unsigned long xruns_ = 0;
    bool suspended_ = false;
    bool gone_ = false;
    bool resume_unsupported_ = false;
    std::set<std::string> blocks_;  // whole lines
};

}  // namespace tambro::test

#endif
