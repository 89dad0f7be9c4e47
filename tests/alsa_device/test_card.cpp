/*
 * Drives a simulated sound card through files in one folder. Commands change the members and then
 * write all of them out as a new control file, so the card sees a state and not a list of orders.
 * What the card did is read back from scratch on each query: the events file gives times and frame
 * counts, the played file the raw samples. played() joins the two into chunks, from which Played
 * works out when a frame began. The waits poll the events file every 5 ms.
 */
#include "tambro_test/test_card.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tambro::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TestCard::Clock::time_point from_ns(long long ns) {
    return TestCard::Clock::time_point(
        std::chrono::duration_cast<TestCard::Clock::duration>(std::chrono::nanoseconds(ns)));
}

// A file that is missing or cannot be opened reads as empty, so the callers see no events or
// samples instead of an error.
std::string read_whole(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TestCard::TestCard(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    reset();
}

fs::path TestCard::folder_from_environment() {
    const char *folder = std::getenv("TAMBRO_TEST_CARD");
    if (folder == nullptr) throw std::runtime_error("TAMBRO_TEST_CARD is not set: run through CTest");
    return folder;
}

void TestCard::reset() {
    xruns_ = 0;
    suspended_ = gone_ = resume_unsupported_ = false;
    blocks_.clear();
    write_control();
    std::ofstream(folder_ / "events", std::ios::trunc);
    std::ofstream(folder_ / "played", std::ios::trunc);
}

// As a whole and at once: a new file renamed over the old one.
void TestCard::write_control() const {
    // In the same folder as the target, since a rename replaces a file in one step only within one
    // file system.
    const fs::path next = folder_ / "control.next";
    {
        // The inner scope closes the stream, and so flushes it, before the rename; otherwise a
        // reader could find a control file without its text.
        std::ofstream out(next, std::ios::trunc);
        out << "xrun " << xruns_ << "\n";
        if (suspended_) out << "suspended\n";
        if (gone_) out << "gone\n";
        if (resume_unsupported_) out << "resume unsupported\n";
        for (const std::string &line : blocks_) out << line << "\n";
    }
    fs::rename(next, folder_ / "control");
}

void TestCard::underrun() {
    // A count and not a flag, because an underrun happens once and does not last: two in a row
    // write 1, then 2, and so stay distinct.
    ++xruns_;
    write_control();
}

void TestCard::suspend() {
    suspended_ = true;
    write_control();
}

void TestCard::wake() {
    suspended_ = false;
    write_control();
}

void TestCard::unplug() {
    gone_ = true;
    write_control();
}

void TestCard::plug_in() {
    gone_ = false;
    write_control();
}

void TestCard::resume_supported(bool yes) {
    resume_unsupported_ = !yes;
    write_control();
}

void TestCard::block(const std::string &call, std::optional<std::chrono::milliseconds> ms) {
    // Drops an earlier line for the same call, with or without a time, so that a call has at most
    // one.
    release(call);
    blocks_.insert("block " + call + (ms ? " " + std::to_string(ms->count()) : ""));
    write_control();
}

void TestCard::release(const std::string &call) {
    // The space after the name in the prefix keeps a name from matching a longer one that begins
    // with it.
    std::erase_if(blocks_, [&](const std::string &line) {
        return line == "block " + call || line.rfind("block " + call + " ", 0) == 0;
    });
    write_control();
}

std::vector<TestCard::Event> TestCard::events() const {
    std::vector<Event> events;
    std::istringstream lines(read_whole(folder_ / "events"));
    for (std::string line; std::getline(lines, line);) {
        // The end is reached here only when the last line lacks its newline. Such a line could
        // still parse, with a count of 480 cut to 48, so it is left for the next read.
        if (lines.eof()) break;  // still being written
        std::istringstream words(line);
        long long ns = 0;
        Event event;
        if (!(words >> ns >> event.what)) continue;
        event.time = from_ns(ns);
        std::getline(words >> std::ws, event.args);
        events.push_back(std::move(event));
    }
    return events;
}

std::optional<TestCard::Event> TestCard::wait_for(const std::string &what, Clock::time_point after,
                                                  Clock::duration timeout) const {
    const auto give_up = Clock::now() + timeout;
    for (;;) {
        for (const Event &event : events())
            if (event.what == what && event.time >= after) return event;
        if (Clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Each play line counts frames that the played file already holds: the card
// writes the frames first.
TestCard::Played TestCard::played() const {
    Played out;
    out.audio.rate = 0;
    std::vector<std::int16_t> pcm;
    {
        const std::string bytes = read_whole(folder_ / "played");
        // Rounds down, so half a sample at the end is dropped: 5 bytes give 2 samples.
        pcm.resize(bytes.size() / sizeof(std::int16_t));
        std::copy_n(bytes.data(), pcm.size() * sizeof(std::int16_t), reinterpret_cast<char *>(pcm.data()));
    }
    std::size_t frames = 0;
    for (const Event &event : events()) {
        std::istringstream args(event.args);
        if (event.what == "setup") {
            args >> out.audio.rate >> out.audio.channels;
        } else if (event.what == "play" && out.audio.rate != 0) {
            std::size_t count = 0;
            args >> count;
            frames += count;
            // Ends are running totals: plays of 480 and 240 frames give 480 and 720. The binary
            // searches in Played rely on this order.
            out.chunks.push_back({frames, event.time});
        }
    }
    // Leaves out samples that no play line has counted yet, and keeps the loop within what was
    // read.
    const std::size_t samples = std::min(pcm.size(), frames * out.audio.channels);
    out.audio.samples.reserve(samples);
    for (std::size_t i = 0; i < samples; ++i) out.audio.samples.push_back(static_cast<float>(pcm[i]) / 32768.0f);
    return out;
}

// Counts back from the end of the frame's chunk. At 48000 Hz, frame 0 of a chunk that ends at 480
// began 480 frames, or 10 ms, before the chunk ended. A frame past the last chunk gets that
// chunk's end time, and with nothing played the result is the clock's epoch.
TestCard::Clock::time_point TestCard::Played::when(std::size_t frame) const {
    const auto chunk =
        std::upper_bound(chunks.begin(), chunks.end(), frame, [](std::size_t f, const Chunk &c) { return f < c.end; });
    if (chunk == chunks.end() || audio.rate == 0) return chunks.empty() ? Clock::time_point{} : chunks.back().ended;
    const auto before_end = static_cast<std::int64_t>(chunk->end - frame);
    return chunk->ended - std::chrono::nanoseconds(before_end * 1'000'000'000 / audio.rate);
}

std::size_t TestCard::Played::first_after(Clock::time_point time) const {
    // The chunks are in the order played, so their times are too.
    const auto chunk = std::lower_bound(chunks.begin(), chunks.end(), time,
                                        [](const Chunk &c, Clock::time_point t) { return c.ended <= t; });
    if (chunk == chunks.end()) return audio.frames();
    const std::size_t start = chunk == chunks.begin() ? 0 : std::prev(chunk)->end;
    for (std::size_t frame = start; frame < chunk->end; ++frame)
        if (when(frame) >= time) return frame;
    // The time fell within the chunk's last frame, so the next frame is the first to begin after
    // it.
    return chunk->end;
}

bool TestCard::wait_until_played(Clock::time_point time, Clock::duration timeout) const {
    const auto give_up = Clock::now() + timeout;
    for (;;) {
        const std::vector<Event> all = events();
        // Searches from the newest event back, as the latest play line is the likeliest to match.
        const bool done =
            std::any_of(all.rbegin(), all.rend(), [&](const Event &e) { return e.what == "play" && e.time >= time; });
        if (done) return true;
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace tambro::test
