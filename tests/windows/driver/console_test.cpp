// The console as a run leaves it: its screen buffer made the active one,
// output mode 3, the colours kept, the cursor where the output left it, and
// mouse reporting off with every other input bit kept; and type-ahead from
// before the start discarded.
#include <stdexcept>

#include "check.h"
#include "groups.h"
#include "paths.h"

namespace driver {

namespace {

// The TRUE makes the handle inheritable, which a child process needs in order to write to the same
// screen buffer.
SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// A screen buffer of its own for the run, told apart from the driver's by
// its size.
constexpr COORD buffer_size{97, 333};

// Throws when there is no buffer, which run_case turns into a failure of the case. The caller owns
// the handle and closes it. Read access is needed for the later look at the first row.
HANDLE new_screen(WORD attribute, DWORD mode) {
    HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inherited, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateConsoleScreenBuffer failed");
    SetConsoleScreenBufferSize(screen, buffer_size);
    SetConsoleTextAttribute(screen, attribute);
    SetConsoleMode(screen, mode);
    return screen;
}

// Zeroed first, so a failed query reads as cursor 0,0, attribute 0 and size 0,0.
CONSOLE_SCREEN_BUFFER_INFO info_of(HANDLE screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(screen, &info);
    return info;
}

struct Colours {
    const char *name;
    WORD before;
    WORD after;
};

struct InputMode {
    DWORD before;
    DWORD after;
};

// The mode belongs to the console's input buffer, not to a process, so the driver can read here
// what a run left behind.
DWORD input_mode() {
    DWORD mode = 0;
    GetConsoleMode(console_input(), &mode);
    return mode;
}

}  // namespace

void console_group() {
    const Colours colours[] = {
        {"white on black", 0x07, 0x07},
        {"yellow on blue", 0x1E, 0x1E},
        {"colours with line-drawing bits: the bits dropped", 0x2F | COMMON_LVB_UNDERSCORE | COMMON_LVB_GRID_HORIZONTAL,
         0x2F},
    };
    for (const Colours &item : colours) {
        run_case(std::string("screen buffer after a run, ") + item.name, [&] {
            // Virtual-terminal processing on before the run, so that the
            // mode is seen to be set, not kept.
            const HANDLE screen = new_screen(
                item.before, ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
            // CONOUT$ opens whichever buffer is active at that moment: here the one from before
            // the run, kept so that it can be made active again.
            const HANDLE own = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
            RunOptions options = with_double(new_log_path());
            options.out = RunOptions::Out::screen;
            options.screen = screen;
            std::optional<DWORD> code;
            {
                Run run(options);
                // The first line moves the cursor down: the console services
                // have started, and a key now counts.
                const long long deadline = now_us() + 10'000'000;
                while (info_of(screen).dwCursorPosition.Y == 0 && now_us() < deadline) Sleep(10);
                // Reached after 10 s even if no line came; the checks below then report what is
                // wrong.
                inject(key_a());
                code = run.wait_exit(3000);
            }
            CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
            DWORD mode = 0;
            GetConsoleMode(screen, &mode);
            // 3 is processed output (1) plus wrapping at the line end (2). The buffer started with
            // 7, so the virtual-terminal bit (4) must have been cleared.
            CHECK(mode == 3, "output mode " + std::to_string(mode));
            const CONSOLE_SCREEN_BUFFER_INFO after = info_of(screen);
            CHECK(after.wAttributes == item.after, "attribute " + std::to_string(after.wAttributes));
            // The active buffer is the one CONOUT$ opens.
            const HANDLE active = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            // A handle does not tell which buffer it leads to, so the size does.
            const COORD size = info_of(active).dwSize;
            CHECK(size.X == buffer_size.X && size.Y == buffer_size.Y, "the run's buffer is not the active one");
            // Whole lines from the top, the cursor at the start of the next.
            char first[17] = {};
            DWORD got = 0;
            // The array holds just the 17 characters of the message and no null, so got gives the
            // string its length.
            ReadConsoleOutputCharacterA(screen, first, sizeof first, {0, 0}, &got);
            CHECK(std::string(first, got) == "TAMBRO ETO KRUTO!", "first row: " + std::string(first, got));
            CHECK(after.dwCursorPosition.X == 0 && after.dwCursorPosition.Y > 0,
                  "cursor at " + std::to_string(after.dwCursorPosition.X) + "," +
                      std::to_string(after.dwCursorPosition.Y));
            // Puts the earlier buffer back on show before the run's own is closed, so the next
            // case starts from it.
            SetConsoleActiveScreenBuffer(own);
            CloseHandle(active);
            CloseHandle(own);
            CloseHandle(screen);
        });
    }

    // Rows of the mode before and after. The first two lose the mouse bit only; the last two never
    // had it and must come back unchanged.
    const InputMode modes[] = {
        {ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_WINDOW_INPUT | ENABLE_MOUSE_INPUT |
             ENABLE_INSERT_MODE,
         ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_WINDOW_INPUT | ENABLE_INSERT_MODE},
        {ENABLE_PROCESSED_INPUT | ENABLE_MOUSE_INPUT, ENABLE_PROCESSED_INPUT},
        {ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT,
         ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT},
        {ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT, ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT},
    };
    for (const InputMode &item : modes) {
        run_case("input mode " + std::to_string(item.before) + ": mouse bit off, the rest kept", [&] {
            const DWORD saved = input_mode();
            SetConsoleMode(console_input(), item.before);
            std::optional<DWORD> code;
            {
                Run run(with_double(new_log_path()));
                CHECK(run.wait_for_lines(1, 10000), "no first line");
                inject(key_a());
                code = run.wait_exit(3000);
            }
            // Read after the run has ended and before the saved mode goes back, or the check would
            // see the driver's own setting.
            const DWORD after = input_mode();
            SetConsoleMode(console_input(), saved);
            CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
            CHECK(after == item.after, "input mode after: " + std::to_string(after));
        });
    }

    run_case("type-ahead from before the start is discarded", [] {
        FlushConsoleInputBuffer(console_input());
        inject(key_a());
        inject(press(VK_RETURN, 0x1C, L'\r'));
        Run run(with_double(new_log_path()));
        // A run that took an old key for a new one would stop before its fourth line.
        CHECK(run.wait_for_lines(4, 10000), "the run ended on type-ahead");
        // A wait of 0 ms only looks: no exit code means the run is still going, and the next key
        // must end it.
        CHECK(!run.wait_exit(0), "the run ended");
        inject(key_a());
        CHECK(run.wait_exit(3000) == 0u, "A did not end the run with 0");
    });

    run_case("the key that ends the run is taken: nothing is left in the queue", [] {
        FlushConsoleInputBuffer(console_input());
        Run run(with_double(new_log_path()));
        CHECK(run.wait_for_lines(1, 10000), "no first line");
        inject(key_a());
        CHECK(run.wait_exit(3000) == 0u, "A did not end the run with 0");
        // Starts at 99, so that a failed query cannot pass for an empty queue.
        DWORD left = 99;
        GetNumberOfConsoleInputEvents(console_input(), &left);
        CHECK(left == 0, std::to_string(left) + " events left");
    });
}

}  // namespace driver
