// A sound that plays goes on when its output goes and comes back: the
// server killed (mid-play, or between a request and its write) or ended
// and started again, the only sink removed and another loaded; meanwhile
// the wait is quiet, a Play and a Free keep their bounds, and once the
// output is back a new Init plays again. Heard on a private server of the
// test's own, whose monitor the recorder hears: a PulseAudio, and a
// PipeWire reached natively (its daemon found in the runtime folder, with
// no PULSE_SERVER), where the recorder goes through its PulseAudio
// service. The sound is steps-44100-stereo.mp3, whose pitch tells where in
// it playback is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture_output.h"
#include "hold_process.h"
#include "process_probe.h"
#include "own_server.h"
#include "tambro.h"
#include "tambro_test/audio.h"
#include "tambro_test/level.h"
#include "tambro_test/pitch.h"
#include "tambro_test/presence.h"
#include "tambro_test/recorder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tambro::test::Audio;
using tambro::test::Recorder;
using Clock = Recorder::Clock;

namespace {

const OwnServer pulseaudio("return");
const OwnServer pipewire("return-pw", ServerKind::pipewire);
// The server of the case that runs.
const OwnServer *own = &pulseaudio;
const std::string steps = std::string(TAMBRO_FIXTURES) + "/steps-44100-stereo.mp3";
constexpr double step_seconds = 0.5;
constexpr std::array<double, 4> step_hz{330, 440, 550, 660};  // left channel
constexpr double sound_dbfs = -40;

std::string server_command(const char *verb) { return own->command(verb); }

void server(const char *verb) { own->run(verb); }

const char *kind_name(const OwnServer &server) {
    return server.kind() == ServerKind::pulse ? "PulseAudio" : "PipeWire natively";
}

// The socket where the player finds `server`.
fs::path player_socket(const OwnServer &server) {
    return server.kind() == ServerKind::pulse ? server.dir() / "native" : server.runtime() / "pipewire-0";
}

// Points the player's Init at `server`: PulseAudio by PULSE_SERVER; PipeWire
// by its runtime folder alone, so that the native output is chosen.
void point_player_at(const OwnServer &server) {
    for (const char *name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) ::unsetenv(name);
    if (server.kind() == ServerKind::pulse) {
        ::setenv("PULSE_SERVER", server.address().c_str(), 1);
        ::setenv("PULSE_COOKIE", server.cookie().c_str(), 1);
    } else {
        ::setenv("XDG_RUNTIME_DIR", server.runtime().c_str(), 1);
    }
}

// A recorder of `server`'s monitor, through its PulseAudio protocol.
std::unique_ptr<Recorder> record(const OwnServer &server = *own) {
    return std::make_unique<Recorder>(nullptr, server.address().c_str());
}

// Starts the server again while this whole process is held, so that a
// recorder made as it goes on is there about as soon as the library finds
// the server, which it does within milliseconds.
void start_server_while_held() {
    const std::string command = server_command("start");
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads.
        ::kill(parent, SIGSTOP);
        const pid_t script = ::fork();
        if (script == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 1;
        if (script > 0) ::waitpid(script, &status, 0);
        ::kill(parent, SIGCONT);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

pid_t server_pid() { return own->pid(); }

// The whole server killed at once (PipeWire's three processes).
void kill_server() {
    for (const pid_t pid : own->pids()) ::kill(pid, SIGKILL);
}

using SinkInput = OwnServer::SinkInput;
std::optional<SinkInput> our_stream() { return own->our_stream(); }

// The step of the sound at `frame` of a recording, from the left channel's
// pitch over 20 ms: 0 to 3, or -1 for silence or no step's pitch.
int step_at(const Audio &audio, std::size_t frame) {
    const Audio piece = audio.slice(frame, audio.rate / 50);
    const std::vector<float> left = piece.channel(0);
    if (tambro::test::rms_dbfs(left) < sound_dbfs) return -1;
    const double hz = tambro::test::frequency_hz(left, audio.rate);
    for (std::size_t i = 0; i < step_hz.size(); ++i)
        if (std::abs(hz - step_hz[i]) < 20) return static_cast<int>(i);
    return -1;
}

// Where in the sound the recording is at `frame`, in seconds, from the next
// change of step after it; nothing when none follows.
std::optional<double> position_at(const Audio &audio, std::size_t frame) {
    const std::size_t hop = audio.rate / 200;
    const int first = step_at(audio, frame + hop);
    if (first < 0) return std::nullopt;
    for (std::size_t f = frame + hop; f + audio.rate / 50 < audio.frames(); f += hop) {
        const int step = step_at(audio, f);
        if (step == first + 1) {
            // The window that shows the next step first began up to a hop
            // before it.
            const double boundary = (first + 1) * step_seconds;
            return boundary - static_cast<double>(f + hop / 2 - frame) / audio.rate;
        }
        if (step != first && step >= 0) return std::nullopt;
    }
    return std::nullopt;
}

// How the output goes away and comes back.
struct Loss {
    const char *name;
    void (*lose)();
    void (*back)();
};

void remove_the_sink() { own->output_of("pactl unload-module module-null-sink"); }
void load_a_sink() { own->output_of("pactl load-module module-null-sink sink_name=out rate=48000 >/dev/null"); }

const Loss server_losses[] = {
    {"server killed and started again",
     [] {
         kill_server();
         std::this_thread::sleep_for(1500ms);
     },
     start_server_while_held},
    {"server ended and started again",
     [] {
         server("stop");
         std::this_thread::sleep_for(1500ms);
     },
     start_server_while_held},
};

const Loss every_loss[] = {
    server_losses[0],
    server_losses[1],
    // The server asks for more in the meantime (about twice a second), and
    // the library finds the request with the connection gone, between the
    // request and its write.
    {"server killed between a request and its write", [] { hold_this_process(1500ms, server_pid()); },
     start_server_while_held},
    {"only sink removed, another loaded", remove_the_sink, load_a_sink},
};

const OwnServer *const servers[] = {
    &pulseaudio,
#ifdef TAMBRO_TEST_PIPEWIRE
    &pipewire,
#endif
};

std::string test_name(const OwnServer &server, const char *what = "") {
    std::string name = server.kind() == ServerKind::pulse ? "pulseaudio" : "pipewire_native";
    if (*what != '\0') name = name + "_" + what;
    for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

using ServerLoss = std::tuple<const OwnServer *, Loss>;

std::string case_name(const ::testing::TestParamInfo<ServerLoss> &info) {
    return test_name(*std::get<0>(info.param), std::get<1>(info.param).name);
}

std::string server_name(const ::testing::TestParamInfo<const OwnServer *> &info) { return test_name(*info.param); }

class PrivateServer : public ::testing::Test {
protected:
    void start(const OwnServer &server) {
        own = &server;
        own->run("start");
        point_player_at(server);
        output_.start();
    }
    void TearDown() override {
        TAMBRO_Free();
        EXPECT_EQ(output_.stop(), "") << "the library wrote to the terminal";
        std::fputs(figures_, stdout);
        own->run("stop");
        own->remove();
    }

    static std::int32_t play_steps(std::int32_t loop) {
        const std::int32_t sample = TAMBRO_Sample_LoadFile(steps.c_str(), 1, 0);
        EXPECT_GT(sample, 0);
        EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, loop), TAMBRO_OK);
        return sample;
    }

    CapturedOutput output_;
    char figures_[256] = "";  // shown after the test, once the terminal is the test's again
};

class ServerReturn : public PrivateServer, public ::testing::WithParamInterface<ServerLoss> {
    void SetUp() override { start(*std::get<0>(GetParam())); }
};
class AnyReturn : public PrivateServer, public ::testing::WithParamInterface<ServerLoss> {
    void SetUp() override { start(*std::get<0>(GetParam())); }
};
class SinkReturn : public PrivateServer, public ::testing::WithParamInterface<const OwnServer *> {
    void SetUp() override { start(*GetParam()); }
};

// The sound plays once from its start, and the server goes 0.3 s in, when
// the whole sound is queued there: without its place kept the sound would
// be over, and it would start again at 330 Hz if played from the top.
// Natively the output holds no more than half a second ahead, and never
// less than its ring's low mark (0.3 s): so the place must be right within
// a quarter of a second, which is still ten times what it is found to.
// (A half would let a sound that went on from what was decoded pass.)
TEST_P(ServerReturn, TheSoundGoesOnWhereItWasLastHeard) {
    const Loss &loss = std::get<1>(GetParam());
    auto before = record();
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const Clock::time_point asked = Clock::now();
    play_steps(0);
    const auto onset = before->wait_for_onset(asked, sound_dbfs, 1s);
    ASSERT_TRUE(onset) << "the sound never started";
    ASSERT_TRUE(our_stream()) << "not the output of " << kind_name(*own);
    std::this_thread::sleep_until(*onset + 300ms);

    loss.lose();
    before->stop();
    loss.back();
    const Clock::time_point resumed = Clock::now();
    const std::unique_ptr<Recorder> after = record();

    // Where it was last heard: the end of what the first recorder heard.
    const Audio heard = before->audio();
    const std::size_t onset_frame = before->first_frame_after(*onset);
    const auto gap = tambro::test::last_frame_above(heard, sound_dbfs);
    ASSERT_TRUE(gap);
    const double last_heard = static_cast<double>(*gap - onset_frame) / Recorder::rate;

    const auto back = after->wait_for_onset(resumed, sound_dbfs, 3s);
    ASSERT_TRUE(back) << "the sound did not come back";
    after->wait_until(*back + 1s);
    const auto at = position_at(after->audio(), after->first_frame_after(*back));
    ASSERT_TRUE(at) << "no change of step heard after the return";
    // The sound went on no earlier than this process did, which bounds how
    // far on it can rightly be when the recorder first hears it.
    const double since = std::chrono::duration<double>(*back - resumed).count();
    std::snprintf(figures_, sizeof figures_,
                  "%s, %s: last heard %.3f s in, heard again %.3f s in, %.3f s after the process went on\n",
                  kind_name(*own), loss.name, last_heard, *at, since);
    constexpr double within = 0.25;
    EXPECT_GT(*at, last_heard - within) << "repeated, or from the top";
    EXPECT_LT(*at, last_heard + within + since) << "skipped ahead";
}

INSTANTIATE_TEST_SUITE_P(Events, ServerReturn,
                         ::testing::Combine(::testing::ValuesIn(servers), ::testing::ValuesIn(server_losses)),
                         case_name);

// Waiting for the output costs nothing that shows; a Play then replaces the
// sound that waits and a Free ends the wait, each within its bound (50 ms
// and 250 ms, tambro.h: these are generous); and once the output is back a
// new Init plays again.
TEST_P(AnyReturn, TheWaitIsQuietPlayAndFreeKeepTheirBoundsAndInitPlaysAgain) {
    const Loss &loss = std::get<1>(GetParam());
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    const std::int32_t sample = play_steps(1);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(our_stream()) << "not the output of " << kind_name(*own);
    loss.lose();
    std::this_thread::sleep_for(300ms);
    const double cpu_before = cpu_seconds();
    std::this_thread::sleep_for(2s);
    const double cpu = cpu_seconds() - cpu_before;
    EXPECT_LT(cpu, 0.02) << "the wait spins";
    auto began = Clock::now();
    EXPECT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
    const Clock::duration play_took = Clock::now() - began;
    EXPECT_LT(play_took, 250ms) << "Play waited";
    began = Clock::now();
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    const Clock::duration free_took = Clock::now() - began;
    EXPECT_LT(free_took, 1s) << "Free waited";
    std::snprintf(figures_, sizeof figures_, "%s, %s: CPU while waiting %.2f%%, Play %.2f ms, Free %.2f ms\n",
                  kind_name(*own), loss.name, cpu / 2 * 100,
                  std::chrono::duration<double, std::milli>(play_took).count(),
                  std::chrono::duration<double, std::milli>(free_took).count());

    loss.back();
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    EXPECT_EQ(TAMBRO_Sample_Play(TAMBRO_Sample_LoadFile(steps.c_str(), 1, 0), 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
}

INSTANTIATE_TEST_SUITE_P(Events, AnyReturn,
                         ::testing::Combine(::testing::ValuesIn(servers), ::testing::ValuesIn(every_loss)), case_name);

// The only sink goes, and the server kills the stream (PulseAudio), or the
// session links it to its stand-in for no sink, which plays to no one
// (PipeWire), and the output drops it: the sound waits without a stream,
// and takes the next sink that comes.
TEST_P(SinkReturn, ASoundWaitsForASinkAndTakesTheNext) {
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    play_steps(1);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(our_stream());
    remove_the_sink();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(our_stream()) << "a stream with no sink";
    const Clock::time_point loaded = Clock::now();
    load_a_sink();
    EXPECT_TRUE(record()->wait_for_onset(loaded, sound_dbfs, 3s)) << "no sound on the new sink";
}

INSTANTIATE_TEST_SUITE_P(Servers, SinkReturn, ::testing::ValuesIn(servers), server_name);

// A server that comes back long after it went, when the tries have grown to
// one every quarter of a second, is tried as soon as its socket appears in
// the folder watched, not at the next try. The server that comes back is
// one already running, with its keeper stream and its monitor recorded:
// its socket is moved into the place of the one that went, just after a
// try (a wake-up of the library's thread), so that the next try is a
// quarter of a second away. A PipeWire leaves its socket's lock file
// behind, which is no socket: only pipewire-0 itself is moved.
class SocketWatch : public ::testing::TestWithParam<const OwnServer *> {};

// The name of thread `id`; the threads of libpipewire's own are named.
std::string thread_name(long id) {
    std::string name;
    std::ifstream("/proc/self/task/" + std::to_string(id) + "/comm") >> name;
    return name;
}

TEST_P(SocketWatch, AServerBackLongAfterTheLossIsTriedAtOnce) {
    own = GetParam();
    const OwnServer other("return-b", own->kind());
    server("start");
    other.run("start");
    point_player_at(*own);
    auto recorder = record(other);

    const std::set<long> before = thread_ids();
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    // The output's thread: of the new ones, the one named as this process's.
    const std::string unnamed = thread_name(::getpid());
    long library_thread = -1;
    for (const long id : thread_ids())
        if (before.count(id) == 0 && thread_name(id) == unnamed) library_thread = id;
    ASSERT_GT(library_thread, 0) << "no thread of the library's";
    ASSERT_EQ(TAMBRO_Sample_Play(TAMBRO_Sample_LoadFile(steps.c_str(), 1, 0), 0, 0, 1), TAMBRO_OK);
    std::this_thread::sleep_for(500ms);

    kill_server();
    // The tries come 100, 150, 225, then 250 ms apart.
    std::this_thread::sleep_for(2500ms);
    const long slept = voluntary_switches(library_thread);
    const auto give_up = Clock::now() + 1s;
    while (voluntary_switches(library_thread) == slept && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_LT(Clock::now(), give_up) << "the library's thread never tried";
    const Clock::time_point moved = Clock::now();
    ASSERT_EQ(std::rename(player_socket(other).c_str(), player_socket(*own).c_str()), 0);

    const auto back = recorder->wait_for_onset(moved, sound_dbfs, 3s);
    ASSERT_TRUE(back) << "the sound never came back";
    const double after_ms = std::chrono::duration<double, std::milli>(*back - moved).count();
    std::printf("%s: the server's socket back to sound: %.0f ms\n", kind_name(*own), after_ms);
    EXPECT_LT(*back - moved, 150ms) << "the server was found by the next try, not by the watch";
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    recorder.reset();
    other.run("stop");
    other.remove();
    server("stop");
    own->remove();
}

INSTANTIATE_TEST_SUITE_P(Servers, SocketWatch, ::testing::ValuesIn(servers), server_name);

// The stream shows in a volume mixer as the program's and the sound's, and
// with a role that policies know.
TEST(StreamProperties, TheProgramTheTitleOrFileNameAndMusic) {
    own = &pulseaudio;
    server("start");
    point_player_at(*own);
    ASSERT_EQ(TAMBRO_Init(0), TAMBRO_OK);
    struct Case {
        const char *file;
        const char *media_name;
    };
    const Case cases[] = {
        {"tag-id3v2.mp3", "Tagged sine"},
        {"sine-44100-stereo-cbr.mp3", "sine-44100-stereo-cbr.mp3"},
    };
    for (const Case &c : cases) {
        const std::int32_t sample = TAMBRO_Sample_LoadFile((std::string(TAMBRO_FIXTURES) + "/" + c.file).c_str(), 1, 0);
        ASSERT_GT(sample, 0);
        ASSERT_EQ(TAMBRO_Sample_Play(sample, 0, 0, 1), TAMBRO_OK);
        // The second sound takes the first one's stream, which is renamed.
        std::optional<SinkInput> ours;
        for (int i = 0; i < 50; ++i) {
            ours = our_stream();
            if (ours && ours->properties["media.name"] == c.media_name) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(ours) << c.file << ": no stream";
        EXPECT_EQ(ours->properties["application.name"], program_invocation_short_name) << c.file;
        EXPECT_EQ(ours->properties["media.name"], c.media_name) << c.file;
        EXPECT_EQ(ours->properties["media.role"], "music") << c.file;
    }
    EXPECT_EQ(TAMBRO_Free(), TAMBRO_OK);
    server("stop");
    own->remove();
}

}  // namespace
