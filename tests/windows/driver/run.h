// One run of tambro-demo.exe in the driver's console: standard input is the
// console, standard output and error are pipes that the driver reads (or a
// screen buffer, or a handle that fails every write). The events it reads
// come from input.h, the calls it made from double_log.h.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_RUN_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_RUN_H

#include <windows.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../clock.h"

namespace driver {

constexpr char line[] = "TAMBRO ETO KRUTO!\r\n";

// The clock of the double's log.
using windows_test::now_us;

struct RunOptions {
    std::wstring directory;  // holds tambro-demo.exe and its tambro.dll; the working directory
    std::vector<std::pair<std::wstring, std::wstring>> environment;  // added for this run
    enum class Out { pipe, screen, invalid } out = Out::pipe;
    HANDLE screen = nullptr;    // standard output when `out` is screen
    bool console_input = true;  // else standard input is a pipe that never speaks
    // A process group of its own, so that a control event can be sent to it
    // alone (the group ignores Ctrl+C then; Ctrl+Break still reaches it).
    bool own_group = false;
    // When not 0: the driver closes its end of the output pipe once that
    // many lines have come, and the program's next write fails.
    std::size_t stop_reading_after_lines = 0;
};

class Run {
public:
    explicit Run(const RunOptions &options);  // throws std::runtime_error when it cannot start
    ~Run();                                   // ends a program still running
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // Waits until at least `count` whole lines have come; false on timeout
    // or when the program ended first.
    bool wait_for_lines(std::size_t count, DWORD timeout_ms);
    // The exit code, or nothing when the program is still running then.
    std::optional<DWORD> wait_exit(DWORD timeout_ms);
    // What the program wrote, so far; after wait_exit, all of it.
    std::string output();
    std::string errors();
    std::size_t lines();
    // When the first whole line came, in now_us() time; 0 before.
    long long first_line_us();
    long long last_line_us();
    HANDLE process() const { return process_; }
    DWORD id() const { return id_; }
    long long started_us() const { return started_us_; }

private:
    struct Stream {
        HANDLE read = nullptr;
        std::string bytes;
        std::thread reader;
    };
    void read_all(Stream &stream);

    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    long long started_us_ = 0;
    std::mutex lock_;
    Stream out_, err_;
    std::vector<long long> line_times_;
    std::size_t stop_after_ = 0;
};

std::wstring widen(const std::string &text);
std::string narrow(const std::wstring &text);

}  // namespace driver

#endif
