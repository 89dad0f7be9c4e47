// What a lost stream was given and never heard, from the server's timing
// info and the time since: the part the next stream plays again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "outputs/unheard.h"

namespace {

using namespace std::chrono_literals;
using tambro::Unheard;

TEST(Unheard, WhatWasWrittenLessWhatThePacePlayedSince) {
    constexpr long rate = 48000;
    const Unheard::Clock::time_point t0{};
    struct Case {
        const char *name;
        std::uint64_t first_write, second_write;  // at t0, and at t0 + 1 s
        bool timed;                               // timing info at t0 + 1 s, after both
        std::uint64_t queued;
        bool playing;
        std::chrono::milliseconds lost;  // after t0
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"nothing written", 0, 0, false, 0, true, 500ms, 0},
        {"no timing yet: played from the first write", 96000, 0, false, 0, true, 500ms, 72000},
        {"no timing yet, all of it played", 96000, 0, false, 0, true, 3000ms, 0},
        {"timing info, then the pace", 96000, 48000, true, 60000, true, 1500ms, 36000},
        {"a write after the timing info counts in full", 96000, 0, true, 40000, true, 1000ms, 40000},
        {"not playing: nothing passes", 96000, 48000, true, 60000, false, 3000ms, 60000},
        {"more queued than written", 1000, 0, true, 5000, false, 1000ms, 1000},
    };
    for (const Case &c : cases) {
        Unheard unheard(rate);
        if (c.first_write > 0) unheard.wrote(c.first_write, t0);
        if (c.second_write > 0) unheard.wrote(c.second_write, t0 + 1s);
        if (c.timed) unheard.timing(c.queued, c.playing, t0 + 1s);
        EXPECT_EQ(unheard.at(t0 + c.lost), c.expected) << c.name;
    }
}

TEST(Unheard, ARestartForgetsTheOldSound) {
    Unheard unheard(44100);
    const Unheard::Clock::time_point t0{};
    unheard.wrote(88200, t0);
    unheard.timing(80000, true, t0 + 100ms);
    unheard.restart(44100);
    EXPECT_EQ(unheard.at(t0 + 200ms), 0U);
    unheard.wrote(4410, t0 + 200ms);
    EXPECT_EQ(unheard.at(t0 + 250ms), 4410U - 2205U);
}

}  // namespace
