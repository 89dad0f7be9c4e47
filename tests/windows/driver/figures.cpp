// Timings for the record, printed as "figure <name> <value> <unit>"; no
// checks, since the machine's load moves them.
#include <cstdio>

#include "check.h"
#include "groups.h"
#include "paths.h"

namespace driver {

namespace {

// Each line is flushed as it is printed, so figures already taken are not lost in the buffer if a
// later step kills the driver.
void figure(const char *name, double value, const char *unit) {
    std::printf("figure %s %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

// Adds kernel and user time. FILETIME counts steps of 100 ns, so dividing by 1e7 gives seconds:
// 3,000,000 + 2,000,000 ticks are 0.5 s.
double cpu_seconds(HANDLE process) {
    FILETIME created{}, ended{}, kernel{}, user{};
    GetProcessTimes(process, &created, &ended, &kernel, &user);
    const auto ticks = [](FILETIME t) {
        // The cast must come before the shift, because a 32-bit value cannot be shifted by 32.
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

// `which` prefixes the name of each figure. An empty `log` means there are no recorded calls to
// read, and play_to_first_line is left out.
void measure(const char *which, const RunOptions &options, const std::wstring &log) {
    Run run(options);
    // CPU time over fifty turns of the steady loop, start-up left out.
    CHECK(run.wait_for_lines(1, 20000), "no first line");
    const double cpu_before = cpu_seconds(run.process());
    const long long first = now_us();
    CHECK(run.wait_for_lines(51, 20000), "no 51st line");
    const double cpu_after = cpu_seconds(run.process());
    const long long fifty_first = now_us();
    const double span_s = static_cast<double>(run.last_line_us() - run.first_line_us()) / 1e6;
    const std::size_t lines = run.lines();
    // Stamped before the key is queued. The matching stamp comes after wait_exit, so the figure
    // includes draining the pipes.
    const long long pressed = now_us();
    inject(key_a());
    CHECK(run.wait_exit(3000) == 0u, "no normal end");
    const long long ended = now_us();
    const std::string prefix = which;
    if (!log.empty()) {
        // Read only after the program has ended. The log's times can be subtracted from the Run's
        // because both use the performance counter.
        const long long play = log_time(read_log(log), "return TAMBRO_Sample_Play");
        figure((prefix + ".play_to_first_line").c_str(), static_cast<double>(run.first_line_us() - play) / 1000, "ms");
    }
    figure((prefix + ".exec_to_first_line").c_str(), static_cast<double>(run.first_line_us() - run.started_us()) / 1000,
           "ms");
    // n lines enclose n - 1 intervals: 51 lines over 5 s give 50 / 5 = 10 lines/s.
    figure((prefix + ".lines_per_second").c_str(), static_cast<double>(lines - 1) / span_s, "lines/s");
    figure((prefix + ".key_to_exit").c_str(), static_cast<double>(ended - pressed) / 1000, "ms");
    const double steady_s = static_cast<double>(fifty_first - first) / 1e6;
    // For example, 0.05 s of CPU over 5 s is 0.01, times 60 and 1000 is 600 ms per minute.
    figure((prefix + ".cpu_per_minute").c_str(), (cpu_after - cpu_before) / steady_s * 60 * 1000, "ms CPU per minute");
}

}  // namespace

void figures_group() {
    run_case("figures with the double", [] {
        const std::wstring log = new_log_path();
        measure("double", with_double(log), log);
    });
    run_case("figures with the real library, silent (no enigma.mp3)", [] {
        RunOptions options;
        options.directory = paths().real;
        measure("silent", options, L"");
    });
    if (!paths().dist.empty()) {
        run_case("figures with the real library and the tune", [] {
            RunOptions options;
            options.directory = paths().dist;
            measure("playing", options, L"");
        });
    }
}

}  // namespace driver
