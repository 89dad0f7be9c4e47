// Which output Init chooses, and how fast: PipeWire natively when a PipeWire
// daemon takes the connection at its socket (PIPEWIRE_REMOTE, a name or a
// path, else pipewire-0, in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR),
// even one that hangs; else the PulseAudio protocol (libpulse's own lookup);
// else ALSA. A PULSE_SERVER in the environment is the user's choice: the
// PulseAudio protocol first, PipeWire natively only after it.
//
// Each case sets the environment a program would start with and plays.
// What was chosen is read where the stream shows, with no seam in the
// library: on the PipeWire, a stream of a client that this process itself
// connected (the daemon's own record of its peer's pid) is native, one that
// the PulseAudio service made for it is not; on the PulseAudio, its client;
// on the test card (tests/alsa_device/, ALSA's default device here), its
// record of an open. The test runs a PipeWire (with its session manager
// and PulseAudio service) and a PulseAudio of its own, side by side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_output.h"
#include "own_server.h"
#include "tambro.h"
#include "tambro_test/test_card.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tambro::test::TestCard;
using Clock = TestCard::Clock;

const OwnServer own_pipewire("choice-pipewire", ServerKind::pipewire);
const OwnServer own_pulseaudio("choice-pulse");
// Folders of the test's own: one with nothing in it, one with a PipeWire
// socket that nothing listens on (a daemon killed), one with another name
// for the PipeWire's socket, and the home the library's clients see.
const fs::path work = fs::temp_directory_path() / ("tambro-choice-" + std::to_string(::getpid()));
const fs::path empty_folder = work / "empty";
const fs::path stale_folder = work / "stale";
const fs::path named_folder = work / "named";
const char *const other_name = "tambro-remote";
// The sound and its stream's name (its title tag).
const std::string tune = std::string(TAMBRO_FIXTURES) + "/tag-id3v2.mp3";
const char *const tune_title = "Tagged sine";

// tambro.h: Init returns within a few ms once a server has taken the
// connection, and a refused one costs nothing; generous, but below the
// half second that a wait for a connection would take.
constexpr auto init_within = 250ms;
// How long a stream may take to show once Play has returned.
constexpr auto shows_within = 5s;

// What is at the PipeWire socket the case points the library at.
enum class Daemon { answers, hangs, stale, none };
// How the library is pointed at it.
enum class Found {
    xdg_runtime_dir,       // pipewire-0 in XDG_RUNTIME_DIR
    pipewire_runtime_dir,  // pipewire-0 in PIPEWIRE_RUNTIME_DIR
    remote_path,           // PIPEWIRE_REMOTE, the socket's path
    remote_name,           // PIPEWIRE_REMOTE, another name, in PIPEWIRE_RUNTIME_DIR
    beside_its_own,        // XDG_RUNTIME_DIR, while PIPEWIRE_RUNTIME_DIR names a folder without it
};
// What PULSE_SERVER names.
enum class PulseServer { unset, pulseaudio, hung_pulseaudio, pipewire, nobody };
// Where the sound is to go.
enum class Path { native, pipewire_pulse, pulseaudio, alsa };

struct Case {
    const char *name;
    Daemon daemon;
    Found found;
    PulseServer pulse_server;
    bool pulseaudio_by_lookup;  // libpulse's own lookup (PULSE_RUNTIME_PATH) finds the PulseAudio
    Path path;
};

const Case cases[] = {
    {"a PipeWire that answers comes before the PulseAudio", Daemon::answers, Found::xdg_runtime_dir, PulseServer::unset,
     true, Path::native},
    {"PIPEWIRE_RUNTIME_DIR", Daemon::answers, Found::pipewire_runtime_dir, PulseServer::unset, true, Path::native},
    {"PIPEWIRE_REMOTE a path", Daemon::answers, Found::remote_path, PulseServer::unset, true, Path::native},
    {"PIPEWIRE_REMOTE a name", Daemon::answers, Found::remote_name, PulseServer::unset, true, Path::native},
    {"PIPEWIRE_RUNTIME_DIR is looked in, not XDG_RUNTIME_DIR", Daemon::answers, Found::beside_its_own,
     PulseServer::unset, true, Path::pulseaudio},
    {"a hung PipeWire is there", Daemon::hangs, Found::xdg_runtime_dir, PulseServer::unset, true, Path::native},
    {"PULSE_SERVER first though a PipeWire answers", Daemon::answers, Found::xdg_runtime_dir, PulseServer::pulseaudio,
     false, Path::pulseaudio},
    {"PULSE_SERVER at a hung PulseAudio is there though a PipeWire answers", Daemon::answers, Found::xdg_runtime_dir,
     PulseServer::hung_pulseaudio, false, Path::pulseaudio},
    {"PULSE_SERVER at the PipeWire's PulseAudio service", Daemon::answers, Found::xdg_runtime_dir,
     PulseServer::pipewire, false, Path::pipewire_pulse},
    {"PULSE_SERVER that nothing answers then the PipeWire", Daemon::answers, Found::xdg_runtime_dir,
     PulseServer::nobody, true, Path::native},
    {"no PipeWire the PulseAudio", Daemon::none, Found::xdg_runtime_dir, PulseServer::unset, true, Path::pulseaudio},
    {"a stale PipeWire socket the PulseAudio", Daemon::stale, Found::xdg_runtime_dir, PulseServer::unset, true,
     Path::pulseaudio},
    {"neither ALSA", Daemon::none, Found::xdg_runtime_dir, PulseServer::unset, false, Path::alsa},
    {"a stale PipeWire socket and no PulseAudio ALSA", Daemon::stale, Found::pipewire_runtime_dir, PulseServer::unset,
     false, Path::alsa},
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

const char *path_name(Path path) {
    switch (path) {
    case Path::native:
        return "PipeWire natively";
    case Path::pipewire_pulse:
        return "PipeWire's PulseAudio service";
    case Path::pulseaudio:
        return "PulseAudio";
    case Path::alsa:
        return "ALSA";
    }
    return "?";
}

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// An entry of `pactl list clients` or `pactl list sink-inputs`: its index,
// its client (a sink input's) and its properties.
struct Entry {
    int index = -1;
    int client = -1;
    std::map<std::string, std::string> properties;
};

std::vector<Entry> entries(const OwnServer &server, const std::string &what, const std::string &header) {
    std::vector<Entry> found;
    std::istringstream lines(server.output_of("timeout 5 pactl list " + what));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(header, 0) == 0) {
            found.push_back({std::atoi(line.c_str() + header.size()), -1, {}});
            continue;
        }
        if (found.empty()) continue;
        const auto key = line.find_first_not_of(" \t");
        if (key == std::string::npos) continue;
        if (line.compare(key, 8, "Client: ") == 0) found.back().client = std::atoi(line.c_str() + key + 8);
        const auto equals = line.find(" = \"");
        if (equals != std::string::npos && line.back() == '"')
            found.back().properties[line.substr(key, equals - key)] = line.substr(equals + 4, line.size() - equals - 5);
    }
    return found;
}

// This process's streams on `server`, each with the way it came: natively
// when this process is the daemon's peer (pipewire.sec.pid) and no service
// made the client for it, else by the PulseAudio protocol.
struct Stream {
    Path path;
    std::map<std::string, std::string> properties;
};

std::vector<Stream> our_streams(const OwnServer &server, Path pulse_path) {
    const std::vector<Entry> clients = entries(server, "clients", "Client #");
    const std::string pid = std::to_string(::getpid());
    std::vector<Stream> ours;
    for (const Entry &input : entries(server, "sink-inputs", "Sink Input #")) {
        for (const Entry &client : clients) {
            if (client.index != input.client) continue;
            const auto field = [&](const char *name) {
                const auto it = client.properties.find(name);
                return it == client.properties.end() ? std::string() : it->second;
            };
            const std::string api = field("client.api");
            if (api.empty() && field("pipewire.sec.pid") == pid)
                ours.push_back({Path::native, input.properties});
            else if (field("application.process.id") == pid)
                ours.push_back({pulse_path, input.properties});
        }
    }
    return ours;
}

std::vector<Stream> on_pipewire() { return our_streams(own_pipewire, Path::pipewire_pulse); }
std::vector<Stream> on_pulseaudio() { return our_streams(own_pulseaudio, Path::pulseaudio); }

bool card_opened_since(const TestCard &card, Clock::time_point since) {
    for (const TestCard::Event &event : card.events())
        if (event.what == "open" && event.time >= since) return true;
    return false;
}

// A socket file that nothing listens on: a connection to it is refused.
void make_stale_socket(const fs::path &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << path;
    ::close(fd);
}

void set(const char *name, const fs::path &value) { ::setenv(name, value.c_str(), 1); }

class OutputChoice : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        fs::remove_all(work);
        fs::create_directories(empty_folder);
        fs::create_directories(stale_folder);
        fs::create_directories(named_folder);
        fs::create_directories(work / "home");
        own_pipewire.run("start");
        own_pulseaudio.run("start");
        make_stale_socket(stale_folder / "pipewire-0");
        fs::create_symlink(own_pipewire.runtime() / "pipewire-0", named_folder / other_name);
        // The library's clients write nothing into the user's folders.
        set("HOME", work / "home");
        set("XDG_CONFIG_HOME", work / "home" / ".config");
        ::setenv("PULSE_COOKIE", own_pulseaudio.cookie().c_str(), 1);
        ::unsetenv("PULSE_SINK");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        card_ = std::make_unique<TestCard>(TestCard::folder_from_environment());
    }
    static void TearDownTestSuite() {
        card_.reset();
        ::kill(own_pipewire.pid(), SIGCONT);
        own_pipewire.run("stop");
        own_pulseaudio.run("stop");
        own_pipewire.remove();
        own_pulseaudio.remove();
        fs::remove_all(work);
    }

    void SetUp() override {
        const Case &c = GetParam();
        for (const char *name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"}) ::unsetenv(name);
        set("XDG_RUNTIME_DIR", empty_folder);
        set("PULSE_RUNTIME_PATH", c.pulseaudio_by_lookup ? own_pulseaudio.dir() : empty_folder);
        const fs::path folder = c.daemon == Daemon::stale  ? stale_folder
                                : c.daemon == Daemon::none ? empty_folder
                                                           : own_pipewire.runtime();
        switch (c.found) {
        case Found::xdg_runtime_dir:
            set("XDG_RUNTIME_DIR", folder);
            break;
        case Found::pipewire_runtime_dir:
            set("PIPEWIRE_RUNTIME_DIR", folder);
            break;
        case Found::remote_path:
            set("PIPEWIRE_REMOTE", folder / "pipewire-0");
            break;
        case Found::remote_name:
            set("PIPEWIRE_RUNTIME_DIR", named_folder);
            ::setenv("PIPEWIRE_REMOTE", other_name, 1);
            break;
        case Found::beside_its_own:
            set("XDG_RUNTIME_DIR", folder);
            set("PIPEWIRE_RUNTIME_DIR", empty_folder);
            break;
        }
        switch (c.pulse_server) {
        case PulseServer::unset:
            break;
        case PulseServer::pulseaudio:
        case PulseServer::hung_pulseaudio:
            ::setenv("PULSE_SERVER", own_pulseaudio.address().c_str(), 1);
            break;
        case PulseServer::pipewire:
            ::setenv("PULSE_SERVER", own_pipewire.address().c_str(), 1);
            break;
        case PulseServer::nobody:
            ::setenv("PULSE_SERVER", ("unix:" + (empty_folder / "native").string()).c_str(), 1);
        }
        card_->reset();
    }

    void TearDown() override {
        ::kill(own_pipewire.pid(), SIGCONT);
        ::kill(own_pulseaudio.pid(), SIGCONT);
        TAMBRO_Free();
        // Gone from both servers before the next case looks.
        const auto give_up = Clock::now() + shows_within;
        while ((!on_pipewire().empty() || !on_pulseaudio().empty()) && Clock::now() < give_up)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(on_pipewire().empty()) << "the stream outlived Free on the PipeWire";
        EXPECT_TRUE(on_pulseaudio().empty()) << "the stream outlived Free on the PulseAudio";
        std::fputs(figures_, stdout);
    }

    // Where the stream shows, waiting up to shows_within: its path, and its
    // properties where a server shows them. Empty when it shows nowhere.
    static std::vector<Stream> chosen(Path expected, Clock::time_point since) {
        const auto give_up = Clock::now() + shows_within;
        for (;;) {
            std::vector<Stream> found;
            if (expected == Path::alsa) {
                if (card_opened_since(*card_, since)) found.push_back({Path::alsa, {}});
            } else {
                found = expected == Path::pulseaudio ? on_pulseaudio() : on_pipewire();
            }
            if (!found.empty() || Clock::now() >= give_up) return found;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Where a stream of ours shows other than through `but` (anywhere when
    // no path is given), in words; empty when nowhere. A server is not
    // asked while it hangs (nor the PipeWire's PulseAudio service then).
    static std::string elsewhere(Clock::time_point since, std::optional<Path> but = std::nullopt,
                                 bool ask_pipewire = true, bool ask_pulseaudio = true) {
        std::string found;
        const auto add = [&](Path path) {
            if (path != but) found += std::string(found.empty() ? "" : ", ") + "through " + path_name(path);
        };
        if (card_opened_since(*card_, since)) add(Path::alsa);
        if (ask_pulseaudio) {
            for (const Stream &stream : on_pulseaudio()) add(stream.path);
        }
        if (ask_pipewire) {
            for (const Stream &stream : on_pipewire()) add(stream.path);
        }
        return found;
    }

    static std::unique_ptr<TestCard> card_;
    char figures_[256] = "";  // shown after the test, once the terminal is the test's again
};

std::unique_ptr<TestCard> OutputChoice::card_;

TEST_P(OutputChoice, InitChoosesAtOnceAndTheSoundGoesThere) {
    const Case &c = GetParam();
    const bool pipewire_hangs = c.daemon == Daemon::hangs;
    const bool pulseaudio_hangs = c.pulse_server == PulseServer::hung_pulseaudio;
    std::vector<pid_t> held;
    if (pipewire_hangs) held.push_back(own_pipewire.pid());
    if (pulseaudio_hangs) held.push_back(own_pulseaudio.pid());
    for (const pid_t pid : held) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    CapturedOutput output;
    output.start();
    const Clock::time_point began = Clock::now();
    const std::int32_t init = TAMBRO_Init(0);
    const Clock::duration init_took = Clock::now() - began;
    const std::int32_t sample = TAMBRO_Sample_LoadFile(tune.c_str(), 1, 0);
    const std::int32_t played = sample > 0 ? TAMBRO_Sample_Play(sample, 0, 0, 1) : sample;
    // A hung server is taken as there: nothing else is opened while it
    // hangs, and the stream comes once it goes on.
    std::string while_hung;
    if (!held.empty()) {
        std::this_thread::sleep_for(1s);
        while_hung = elsewhere(began, std::nullopt, !pipewire_hangs, !pulseaudio_hangs);
        for (const pid_t pid : held) ::kill(pid, SIGCONT);
    }
    const std::vector<Stream> found = chosen(c.path, began);
    EXPECT_EQ(output.stop(), "") << "the library wrote to the terminal";
    std::snprintf(figures_, sizeof figures_, "%s: Init %.1f ms\n", c.name, ms(init_took));

    ASSERT_EQ(init, TAMBRO_OK);
    EXPECT_LT(init_took, init_within) << "Init waited";
    ASSERT_GT(sample, 0);
    ASSERT_EQ(played, TAMBRO_OK);
    EXPECT_EQ(while_hung, "") << "not waited for while it hung";
    ASSERT_EQ(found.size(), 1u) << "not through " << path_name(c.path) << "; " << elsewhere(began);
    EXPECT_EQ(found[0].path, c.path) << "through " << path_name(found[0].path) << " instead";
    // Nowhere else: one output is opened.
    EXPECT_EQ(elsewhere(began, c.path), "");
    if (c.path == Path::native) {
        // What a mixer shows, as for the PulseAudio protocol's stream; the
        // PulseAudio service shows roles in its own lower case.
        std::map<std::string, std::string> properties = found[0].properties;
        EXPECT_EQ(properties["application.name"], program_invocation_short_name);
        EXPECT_EQ(properties["media.name"], tune_title);
        std::string role = properties["media.role"];
        for (char &letter : role) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
        EXPECT_EQ(role, "music");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputChoice, ::testing::ValuesIn(cases), [](const auto &param_info) {
    std::string name = param_info.param.name;
    for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
