// Control events end the run with "^C" and the line end as the last output
// and no TAMBRO_Free; with processed input off, Ctrl+C is a plain key; with
// input that is no console, no key ever ends the run.
#include "check.h"
#include "groups.h"
#include "paths.h"
#include "wine.h"

namespace driver {

namespace {

struct Control {
    const char *name;
    DWORD event;
    bool own_group;  // sent to the program's group alone; else to the whole console
};

bool called_free(const std::wstring &log) { return log_time(read_log(log), "call TAMBRO_Free") != 0; }

}  // namespace

void ends_group() {
    const Control controls[] = {
        {"Ctrl+C", CTRL_C_EVENT, false},
        {"Ctrl+Break", CTRL_BREAK_EVENT, true},
    };
    for (const Control &item : controls) {
        const std::string name =
            std::string(item.name) + " writes ^C and the line end last, no Free, the system's status";
        if (item.event == CTRL_BREAK_EVENT && !wine::can_send_ctrl_break()) {
            skip(name, "Wine cannot send Ctrl+Break");
            continue;
        }
        run_case(name, [&] {
            const std::wstring log = new_log_path();
            RunOptions options = with_double(log);
            options.own_group = item.own_group;
            Run run(options);
            CHECK(run.wait_for_lines(2, 10000), "no second line");
            CHECK(GenerateConsoleCtrlEvent(item.event, item.own_group ? run.id() : 0) != FALSE,
                  "GenerateConsoleCtrlEvent failed: " + std::to_string(GetLastError()));
            const auto code = run.wait_exit(3000);
            CHECK(code == wine::control_exit(), "exit code " + std::to_string(code.value_or(999)));
            const std::string out = run.output();
            CHECK(out.size() >= 4 && out.compare(out.size() - 4, 4, "^C\r\n") == 0, "output: " + shown(out));
            // The handler's writes may fall between a message and its line
            // end; everything before them is the lines.
            std::string before = out.substr(0, out.size() >= 4 ? out.size() - 4 : 0);
            CHECK(lines_of(run.lines() - 1) == before || lines_of(run.lines() - 1) + "TAMBRO ETO KRUTO!" == before,
                  "output: " + shown(out));
            CHECK(!called_free(log), "TAMBRO_Free was called");
        });
    }

    run_case("processed input off: Ctrl+C is a key press, the run ends with 0", [] {
        DWORD saved = 0;
        GetConsoleMode(console_input(), &saved);
        SetConsoleMode(console_input(), saved & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
        const std::wstring log = new_log_path();
        std::optional<DWORD> code;
        std::string out;
        {
            Run run(with_double(log));
            CHECK(run.wait_for_lines(1, 10000), "no first line");
            inject({key(VK_CONTROL, 0x1D, 0, true, LEFT_CTRL_PRESSED), key('C', 0x2E, 0x03, true, LEFT_CTRL_PRESSED)});
            code = run.wait_exit(3000);
            out = run.output();
        }
        SetConsoleMode(console_input(), saved);
        CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
        CHECK(out.find("^C") == std::string::npos, "output: " + shown(out));
        CHECK(called_free(log), "TAMBRO_Free was not called");
    });

    run_case("input that is no console: no key is ever recorded; Ctrl+C still ends the run", [] {
        const std::wstring log = new_log_path();
        RunOptions options = with_double(log);
        options.console_input = false;
        Run run(options);
        CHECK(run.wait_for_lines(1, 10000), "no first line");
        inject(key_a());
        const std::size_t before = run.lines();
        CHECK(run.wait_for_lines(before + 3, 3000), "the run stopped");
        CHECK(!run.wait_exit(0), "the run ended");
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        CHECK(run.wait_exit(3000) == wine::control_exit(), "Ctrl+C did not end the run");
        FlushConsoleInputBuffer(console_input());
    });
}

}  // namespace driver
