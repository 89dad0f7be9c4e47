// A private sound server of a test's own (tests/support/pulse-server), in a
// folder named for the test and its process, for the tests that take the
// server away: killed, stopped, hung, restarted.
#ifndef TAMBRO_TESTS_SOUND_OWN_SERVER_H
#define TAMBRO_TESTS_SOUND_OWN_SERVER_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class OwnServer {
public:
    explicit OwnServer(const std::string &name)
        : dir_(std::filesystem::temp_directory_path() / ("tambro-" + name + "-" + std::to_string(::getpid()))) {}

    const std::filesystem::path &dir() const { return dir_; }
    std::string address() const { return "unix:" + (dir_ / "native").string(); }

    // The script's command line for `verb` (start or stop). Its own words go
    // to a log: stdout and stderr are watched for the library's.
    std::string command(const char *verb) const {
        return std::string(TAMBRO_PULSE_SCRIPT) + " " + verb + " " + dir_.string() + " >>" + dir_.string() +
               ".log 2>&1";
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

    // The cookie its clients authenticate with.
    std::string cookie() const { return (dir_ / "home/.config/pulse/cookie").string(); }

    pid_t pid() const {
        pid_t pid = 0;
        std::ifstream(dir_ / "pid") >> pid;
        return pid;
    }

    // Its folder and log gone, once it has stopped.
    void remove() const {
        std::filesystem::remove_all(dir_);
        std::filesystem::remove(dir_.string() + ".log");
    }

private:
    std::filesystem::path dir_;
};

#endif
