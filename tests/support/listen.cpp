// tambro-listen: runs a command while recording the test server's sink, and
// tells what was heard and when. For checking by hand what the tests check.
//
//   tambro-listen [--level DBFS] [--tail SECONDS] [--wav FILE] [--marks] -- COMMAND...
//
// With --marks the command's standard output is read as it comes: each line
// "mark NAME" is timed on arrival, and the onset is told after the mark
// "play" and the end of the sound after the mark "free" when they come. So
// a program in another world (Wine) can be timed on this machine's clock.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tambro_test/continuity.h"
#include "tambro_test/level.h"
#include "tambro_test/monitors.h"
#include "tambro_test/pitch.h"
#include "tambro_test/recorder.h"

extern char **environ;

namespace {

using tambro::test::Audio;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Puts the low `bytes` bytes of `value` least significant first, whatever the byte order of the
// host: 0x1234 in 2 bytes goes out as 34 12.
void write_le(std::ofstream &out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Writes a 44-byte header and then the samples as 16-bit PCM. The data size is known from the
// sample count, so the header is right at once and nothing has to be patched afterwards.
void write_wav(const char *path, const Audio &audio) {
    std::ofstream out(path, std::ios::binary);
    const auto data = static_cast<std::uint32_t>(audio.samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's head make 36.
    write_le(out, 36 + data, 4);
    out.write("WAVEfmt ", 8);
    write_le(out, 16, 4);
    write_le(out, 1, 2);
    write_le(out, audio.channels, 2);
    write_le(out, audio.rate, 4);
    write_le(out, audio.rate * audio.channels * 2, 4);
    write_le(out, audio.channels * 2, 2);
    write_le(out, 16, 2);
    out.write("data", 4);
    write_le(out, data, 4);
    for (float s : audio.samples) {
        // The scale undoes the recorder's division by 32768, so recorded samples come back
        // exactly. Full scale needs the clamp: 1.0 would become 32768, which wraps to -32768 in 16
        // bits.
        const long v = std::lround(std::clamp(s * 32768.0f, -32768.0f, 32767.0f));
        write_le(out, static_cast<std::uint32_t>(v) & 0xffff, 2);
    }
}

// write() may take only a part, above all into a pipe, so this goes on until all of it is out. An
// interrupted call is repeated; any other failure throws, which ends the program through main's
// handler.
void write_all(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t done = write(STDOUT_FILENO, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) throw std::runtime_error("the reader of the recording went away");
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
}

// Streams what the monitors hear to standard output, as fixed records each followed by its
// samples, until standard input has something to read. The limit of 255 sources keeps an index
// within the record's one byte.
int monitors(int count, char **names) {
    using tambro::test::Monitors;
    std::vector<std::string> sources(names, names + count);
    if (sources.empty() || sources.size() > 255) return 2;
    Monitors recording(
        sources,
        [](Monitors::Event event, std::size_t source, Monitors::Clock::time_point arrived, const std::int16_t *samples,
           std::size_t frames) {
            // The fields are 1 + 1 + 2 + 4 + 8 bytes and so fall on their natural alignment
            // without padding. They go out in the host's byte order, and `frames` tells the reader
            // how many sample frames follow.
            struct {
                char kind;
                std::uint8_t source;
                std::uint16_t zero;
                std::uint32_t frames;
                std::int64_t ns;
            } record{static_cast<char>(event), static_cast<std::uint8_t>(source), 0, static_cast<std::uint32_t>(frames),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch()).count()};
            static_assert(sizeof record == 16);
            write_all(&record, sizeof record);
            if (frames > 0) write_all(samples, frames * Monitors::channels * sizeof *samples);
        },
        STDIN_FILENO);
    recording.run();
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: tambro-listen [--level DBFS] [--tail SECONDS] [--wav FILE] [--marks] -- COMMAND...\n"
                 "       tambro-listen --monitors SOURCE...\n");
    return 2;
}

}  // namespace

// The try covers the whole body, so a recorder that cannot connect also ends in a message and
// status 1.
int main(int argc, char **argv) try {
    double level = -50, tail = 0.5;
    const char *wav = nullptr;
    bool marks = false;
    if (argc > 1 && std::strcmp(argv[1], "--monitors") == 0) return argc > 2 ? monitors(argc - 2, argv + 2) : usage();
    int i = 1;
    // Stops with `i` on the "--", or at argc when there is none; the command starts at i + 1.
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--marks") == 0) {
            marks = true;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--level") == 0)
            level = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--tail") == 0)
            tail = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--wav") == 0)
            wav = argv[++i];
        else
            return usage();
    }
    // Catches both a missing "--" and one with no command after it.
    if (i + 1 >= argc) return usage();

    Recorder recorder;
    // Gives the recording a lead, so that it is normally under way when the command starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto started = Clock::now();
    pid_t pid = 0;
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the pipe as its standard output and closes both original descriptors, so that
    // no spare write end stays open in it or in what it starts.
    if (marks) {
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
    }
    if (posix_spawnp(&pid, argv[i + 1], &actions, nullptr, argv + i + 1, environ) != 0) {
        std::fprintf(stderr, "tambro-listen: cannot run %s\n", argv[i + 1]);
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::vector<std::pair<std::string, Clock::time_point>> marked;
    if (marks) {
        // While this process held a write end, read() would never return 0 and the loop below
        // would not finish.
        close(out[1]);
        std::string pending;
        char bytes[256];
        for (ssize_t got; (got = read(out[0], bytes, sizeof bytes)) != 0;) {
            if (got < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Taken once for each read, before any parsing: lines that come in together share this
            // time.
            const auto now = Clock::now();
            pending.append(bytes, static_cast<std::size_t>(got));
            // Takes off complete lines; a line cut by the end of a read stays in `pending` until
            // its rest comes.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                std::string line = pending.substr(0, end);
                // A Windows program may end its lines with \r\n.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.rfind("mark ", 0) == 0) marked.emplace_back(line.substr(5), now);
            }
        }
        close(out[0]);
    }
    int status = 0;
    // Waited for only after the pipe has been read to its end, so a command with much output
    // cannot block on a full pipe while this process waits for it.
    waitpid(pid, &status, 0);
    const auto ended = Clock::now();
    // Waits until the recording covers the tail after the exit, for sound that is still on its way
    // through the server.
    recorder.wait_until(ended + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tail)));
    recorder.stop();
    if (!recorder.error().empty()) std::fprintf(stderr, "tambro-listen: %s\n", recorder.error().c_str());
    if (wav != nullptr) write_wav(wav, recorder.audio());

    std::printf("command: ran %.1f ms, exit status %d\n", ms(ended - started),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    const auto onset = recorder.onset(started, level);
    if (!onset) {
        std::printf("heard nothing above %.1f dBFS\n", level);
        return 0;
    }
    // An onset was found, so at least one frame is above the level and this has a value.
    const auto last = *recorder.last_above(level);
    for (const auto &[name, when] : marked) {
        std::printf("mark %s: %.1f ms after the start\n", name.c_str(), ms(when - started));
        // Any name that begins with "play" counts here, but "free" has to match whole. Both are
        // set against the first onset and the last loud frame of the run, so a value is negative
        // when the sound came before the mark.
        if (name.rfind("play", 0) == 0) std::printf("onset: %.1f ms after mark play\n", ms(*onset - when));
        if (name == "free") std::printf("last above %.1f dBFS: %.1f ms after mark free\n", level, ms(last - when));
    }
    std::printf("onset: %.1f ms after the start\n", ms(*onset - started));
    std::printf("last above %.1f dBFS: %.1f ms after the exit (sound lasted %.1f ms)\n", level, ms(last - ended),
                ms(last - *onset));
    // The steady part: clear of the onset and of the end.
    const auto margin = std::chrono::milliseconds(50);
    // A sound shorter than 100 ms leaves nothing between the margins: at 80 ms the range would run
    // from 50 to 30 ms, and audio() then returns an empty block.
    const Audio steady = recorder.audio(*onset + margin, last - margin);
    for (unsigned c = 0; c < steady.channels; ++c) {
        const auto samples = steady.channel(c);
        const auto check = tambro::test::check_sine(samples, steady.rate);
        std::printf(
            "channel %u: %.2f dBFS RMS, %.3f Hz; residual worst %.4f at %.1f ms, typical %.5f;"
            " envelope %.4f .. %.4f\n",
            c, tambro::test::rms_dbfs(samples), tambro::test::frequency_hz(samples, steady.rate), check.worst_residual,
            1000.0 * static_cast<double>(check.worst_residual_frame) / steady.rate, check.typical_residual,
            check.lowest_envelope, check.highest_envelope);
    }
    return 0;
} catch (const std::exception &e) {
    std::fprintf(stderr, "tambro-listen: %s\n", e.what());
    return 1;
}
