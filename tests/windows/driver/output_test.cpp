// A write that transfers fewer bytes than asked ends the run with run-time
// error 305 and exit code 4, before TAMBRO_Free.
#include "check.h"
#include "groups.h"
#include "paths.h"

namespace driver {

void output_group() {
    run_case("the pipe's reader goes away: exit 4, no Free", [] {
        const std::wstring log = new_log_path();
        RunOptions options = with_double(log);
        // The reader closes its end once the second line is in, so the failure meets a program
        // already in its loop, not one starting up.
        options.stop_reading_after_lines = 2;
        Run run(options);
        const auto code = run.wait_exit(10000);
        CHECK(code == 4u, "exit code " + std::to_string(code.value_or(999)));
        // Compared after wait_exit, which joins the readers, so no bytes can still be on their
        // way.
        CHECK(run.output() == lines_of(2), "output: " + shown(run.output()));
        // A logged Play shows that the program got past its start-up. Without this check, a run
        // that failed early would also have no Free and would pass.
        CHECK(log_time(read_log(log), "call TAMBRO_Sample_Play") != 0, "no Play");
        CHECK(log_time(read_log(log), "call TAMBRO_Free") == 0, "TAMBRO_Free was called");
    });

    run_case("an invalid output handle: exit 4 at the first write, no Free", [] {
        const std::wstring log = new_log_path();
        RunOptions options = with_double(log);
        // The program gets INVALID_HANDLE_VALUE as standard output, so no line ever arrives to
        // wait for; the case waits for the exit alone.
        options.out = RunOptions::Out::invalid;
        Run run(options);
        const auto code = run.wait_exit(10000);
        CHECK(code == 4u, "exit code " + std::to_string(code.value_or(999)));
        CHECK(log_time(read_log(log), "call TAMBRO_Sample_Play") != 0, "no Play");
        CHECK(log_time(read_log(log), "call TAMBRO_Free") == 0, "TAMBRO_Free was called");
        CHECK(run.errors().empty(), "standard error: " + shown(run.errors()));
    });
}

}  // namespace driver
