// The four calls, once each and in order, with their arguments; the exact
// bytes of the output; the first line 100 ms after the play request.
#include <cstdio>

#include "check.h"
#include "groups.h"
#include "paths.h"

namespace driver {

// Assigns the environment list outright, so a case adds its own variables after this call, as the
// slow-load case below does.
RunOptions with_double(const std::wstring &log) {
    RunOptions options;
    options.directory = paths().fake;
    options.environment = {{L"TAMBRO_DOUBLE_LOG", log}};
    return options;
}

std::string lines_of(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += line;
    return out;
}

std::vector<INPUT_RECORD> key_a() { return press('A', 0x1E, L'a'); }

namespace {

// Compared whole with the log, so a missing, extra or reordered call fails. The 7 that LoadFile
// returns must come back as the first argument of Play.
const std::vector<std::string> all_calls = {
    "call TAMBRO_Init 0",
    "return TAMBRO_Init 0",
    "call TAMBRO_Sample_LoadFile \"enigma.mp3\" 1 0",
    "return TAMBRO_Sample_LoadFile 7",
    "call TAMBRO_Sample_Play 7 0 0 1",
    "return TAMBRO_Sample_Play 0",
    "call TAMBRO_Free",
    "return TAMBRO_Free 0",
};

// Builds the expected output from the run's own count of lines; a cut line or a stray byte makes
// the two differ.
void check_whole_lines(Run &run) {
    const std::string out = run.output();
    CHECK(out == lines_of(run.lines()), "output: " + shown(out));
    CHECK(run.errors().empty(), "standard error: " + shown(run.errors()));
}

}  // namespace

void calls_group() {
    run_case("a key ends the run: four calls in order, exit 0, only whole lines", [] {
        const std::wstring log = new_log_path();
        Run run(with_double(log));
        CHECK(run.wait_for_lines(3, 10000), "no third line");
        inject(key_a());
        const auto code = run.wait_exit(3000);
        // Without an exit code the comparison is false, and the message shows 999.
        CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
        CHECK(log_events(read_log(log)) == all_calls, "calls differ");
        check_whole_lines(run);
        // The first line follows the play request by the 100 ms pause.
        const long long play = log_time(read_log(log), "return TAMBRO_Sample_Play");
        const long long gap_us = run.first_line_us() - play;
        // Asks for 95 ms, which leaves the 100 ms pause 5 ms of tolerance; a gap of 96,200 us
        // passes.
        CHECK(gap_us >= 95'000, "first line " + std::to_string(gap_us) + " us after Play");
    });

    run_case("a key pressed while the library loads ends the run after exactly one line", [] {
        const std::wstring log = new_log_path();
        RunOptions options = with_double(log);
        // Slows LoadFile down, so that the key below can arrive between its call and its return.
        options.environment.push_back({L"TAMBRO_DOUBLE_SLEEP", L"TAMBRO_Sample_LoadFile=600"});
        Run run(options);
        CHECK(wait_for_log(log, "call TAMBRO_Sample_LoadFile", 10000), "no LoadFile");
        inject(key_a());
        const auto code = run.wait_exit(5000);
        CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
        // The key was there before the first line, and still one line must come out and all four
        // calls be made.
        CHECK(run.output() == lines_of(1), "output: " + shown(run.output()));
        CHECK(log_events(read_log(log)) == all_calls, "calls differ");
    });

    run_case("the real library without enigma.mp3: silent lines, a key ends the run with 0", [] {
        RunOptions options;
        options.directory = paths().real;
        Run run(options);
        CHECK(run.wait_for_lines(2, 10000), "no second line");
        inject(key_a());
        const auto code = run.wait_exit(3000);
        CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
        check_whole_lines(run);
    });
}

}  // namespace driver
