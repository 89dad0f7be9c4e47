// A private sound server of a test's own (tests/support/pulse-server, or
// pipewire-server for a PipeWire with its PulseAudio service), in a folder
// named for the test and its process, for the tests that take the server
// away: killed, stopped, hung, restarted.
#ifndef TAMBRO_TESTS_SOUND_OWN_SERVER_H
#define TAMBRO_TESTS_SOUND_OWN_SERVER_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

enum class ServerKind { pulse, pipewire };

class OwnServer {
public:
    explicit OwnServer(const std::string &name, ServerKind kind = ServerKind::pulse)
        : dir_(std::filesystem::temp_directory_path() / ("tambro-" + name + "-" + std::to_string(::getpid()))),
          kind_(kind) {}

    const std::filesystem::path &dir() const { return dir_; }
    ServerKind kind() const { return kind_; }
    // Its PulseAudio protocol's socket (PipeWire's PulseAudio service).
    std::string address() const {
        return "unix:" + (dir_ / (kind_ == ServerKind::pulse ? "native" : "runtime/pulse/native")).string();
    }
    // Its runtime folder: a PipeWire's own socket, pipewire-0, is there.
    std::filesystem::path runtime() const { return dir_ / "runtime"; }

    // The script's command line for `verb` (start or stop). Its own words go
    // to a log: stdout and stderr are watched for the library's.
    std::string command(const char *verb) const {
        const char *script = kind_ == ServerKind::pulse ? TAMBRO_PULSE_SCRIPT : TAMBRO_PIPEWIRE_SCRIPT;
        return std::string(script) + " " + verb + " " + dir_.string() + " >>" + dir_.string() + ".log 2>&1";
    }

    void run(const char *verb) const {
        const std::string line = command(verb);
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }

    // `command` (a client tool: pactl, pacat) as run against this server,
    // with the server's own home and runtime folders; its stderr goes to
    // the log.
    std::string with_env(const std::string &command) const {
        const std::string dir = dir_.string();
        return "HOME=" + dir + "/home XDG_RUNTIME_DIR=" + dir + "/runtime XDG_CONFIG_HOME=" + dir +
               "/home/.config PULSE_SERVER=" + address() + " " + command + " 2>>" + dir + ".log";
    }

    // What `command` (a client tool) prints, run as with_env() runs it.
    std::string output_of(const std::string &command) const {
        std::string text;
        if (FILE *pipe = ::popen(with_env(command).c_str(), "r")) {
            char buffer[4096];
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
            ::pclose(pipe);
        }
        return text;
    }

    // The server's streams, from `pactl list sink-inputs`: index, sink,
    // sample format ("s16le 2ch 48000Hz") and properties.
    struct SinkInput {
        int index = -1;
        int sink = -1;
        std::string format;
        std::map<std::string, std::string> properties;
    };

    std::vector<SinkInput> sink_inputs() const {
        std::vector<SinkInput> found;
        std::istringstream lines(output_of("pactl list sink-inputs"));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Sink Input #", 0) == 0) {
                found.push_back({std::stoi(line.substr(12)), -1, {}, {}});
                continue;
            }
            if (found.empty()) continue;
            const auto key = line.find_first_not_of(" \t");
            if (key == std::string::npos) continue;
            if (line.compare(key, 6, "Sink: ") == 0) found.back().sink = std::stoi(line.substr(key + 6));
            // The one line of a sink input that starts "Sample ": its format.
            if (line.compare(key, 7, "Sample ") == 0 && line.find(": ", key) != std::string::npos) {
                found.back().format = line.substr(line.find(": ", key) + 2);
            }
            const auto equals = line.find(" = \"");
            if (equals == std::string::npos || line.back() != '"') continue;
            found.back().properties[line.substr(key, equals - key)] = line.substr(equals + 4, line.size() - equals - 5);
        }
        return found;
    }

    // The library's: the stream that is not the keeper's, and came natively
    // when the server is a PipeWire (no PulseAudio service made its client).
    std::optional<SinkInput> our_stream() const {
        for (SinkInput &input : sink_inputs()) {
            if (input.properties["application.name"] == "tambro-keeper") continue;
            if (kind_ == ServerKind::pipewire && input.properties.count("client.api") != 0) continue;
            return input;
        }
        return std::nullopt;
    }

    // The cookie its clients authenticate with.
    std::string cookie() const { return (dir_ / "home/.config/pulse/cookie").string(); }

    // The server's process (PipeWire's own daemon, not its services).
    pid_t pid() const {
        pid_t pid = 0;
        std::ifstream(dir_ / "pid") >> pid;
        return pid;
    }

    // Every process that makes up the server, to kill it whole: PipeWire's
    // daemon, its session manager and its PulseAudio service.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> found;
        const std::vector<const char *> files = kind_ == ServerKind::pulse
                                                    ? std::vector<const char *>{"pid"}
                                                    : std::vector<const char *>{"pid", "wireplumber.pid", "pulse.pid"};
        for (const char *file : files) {
            pid_t pid = 0;
            if (std::ifstream(dir_ / file) >> pid) found.push_back(pid);
        }
        return found;
    }

    // Its folder and log gone, once it has stopped.
    void remove() const {
        std::filesystem::remove_all(dir_);
        std::filesystem::remove(dir_.string() + ".log");
    }

private:
    std::filesystem::path dir_;
    ServerKind kind_;
};

#endif
