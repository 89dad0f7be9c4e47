// Which console input events end the run: the key-down of any key but a
// lone modifier or lock key (told by scan code); nothing else.
#include "check.h"
#include "groups.h"
#include "paths.h"

namespace driver {

namespace {

// One case: `events` go to the queue in a single inject, in this order, and `name` completes the
// case's title.
struct Events {
    const char *name;
    std::vector<INPUT_RECORD> events;
};

// Each case's events, then a pause of a few turns: the run must go on.
std::vector<Events> never_end() {
    // Left and Right Ctrl share scan code 0x1D, as do Left Alt and AltGr with 0x38; only the state
    // flags tell them apart. The combined case holds key-downs only, so no release comes between
    // them.
    return {
        {"Left Shift", press(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED)},
        {"Right Shift", press(VK_SHIFT, 0x36, 0, SHIFT_PRESSED)},
        {"Left Ctrl", press(VK_CONTROL, 0x1D, 0, LEFT_CTRL_PRESSED)},
        {"Right Ctrl", press(VK_CONTROL, 0x1D, 0, RIGHT_CTRL_PRESSED | ENHANCED_KEY)},
        {"Left Alt", press(VK_MENU, 0x38, 0, LEFT_ALT_PRESSED)},
        {"AltGr", press(VK_MENU, 0x38, 0, RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED | ENHANCED_KEY)},
        {"Caps Lock", press(VK_CAPITAL, 0x3A, 0, CAPSLOCK_ON)},
        {"Num Lock", press(VK_NUMLOCK, 0x45, 0, NUMLOCK_ON | ENHANCED_KEY)},
        {"Scroll Lock", press(VK_SCROLL, 0x46, 0, SCROLLLOCK_ON)},
        {"every modifier and lock key at once",
         {key(VK_SHIFT, 0x2A, 0, true), key(VK_CONTROL, 0x1D, 0, true), key(VK_MENU, 0x38, 0, true),
          key(VK_CAPITAL, 0x3A, 0, true), key(VK_NUMLOCK, 0x45, 0, true), key(VK_SCROLL, 0x46, 0, true)}},
        {"a key-up alone", {key('A', 0x1E, L'a', false)}},
        {"mouse moved and clicked", {mouse_moved(), mouse_clicked()}},
        {"focus lost and gained", {focus(false), focus(true)}},
        {"menu", {menu(0x1234)}},
        {"window size", {window_size(100, 40)}},
    };
}

// Each entry holds at least one key-down that is neither a modifier nor a lock key. In Shift+A and
// Alt+X the modifier comes first, so the program must pass over it and still act on the letter
// behind it. F1 and the arrow carry character 0, so a test on the character alone would miss them.
std::vector<Events> end() {
    return {
        {"A", press('A', 0x1E, L'a')},
        {"Shift+A", {key(VK_SHIFT, 0x2A, 0, true, SHIFT_PRESSED), key('A', 0x1E, L'A', true, SHIFT_PRESSED)}},
        {"Alt+X", {key(VK_MENU, 0x38, 0, true, LEFT_ALT_PRESSED), key('X', 0x2D, L'x', true, LEFT_ALT_PRESSED)}},
        {"Enter", press(VK_RETURN, 0x1C, L'\r')},
        {"Escape", press(VK_ESCAPE, 0x01, 0x1B)},
        {"Space", press(VK_SPACE, 0x39, L' ')},
        {"F1, no character", press(VK_F1, 0x3B, 0)},
        {"an arrow key, enhanced", press(VK_LEFT, 0x4B, 0, ENHANCED_KEY)},
        {"an auto-repeated key", {key('B', 0x30, L'b', true, 0, 5)}},
    };
}

}  // namespace

void keys_group() {
    for (const Events &item : never_end()) {
        run_case(std::string("never ends the run: ") + item.name, [&] {
            Run run(with_double(new_log_path()));
            // The first line shows that the loop is running, so the events arrive during the run
            // and not as type-ahead.
            CHECK(run.wait_for_lines(1, 10000), "no first line");
            inject(item.events);
            // Counted after the events are queued: with 4 lines here, the run must reach 7, which
            // gives it several turns to read them.
            const std::size_t before = run.lines();
            CHECK(run.wait_for_lines(before + 3, 3000), "the run stopped");
            // Needed besides the line count, because wait_for_lines also returns true when the
            // program wrote enough lines and then ended. A timeout of 0 only asks whether it has
            // exited.
            CHECK(!run.wait_exit(0), "the run ended");
            // An ending key now has to work, which shows that the program was still reading its
            // input and had not merely ignored the queue.
            inject(key_a());
            CHECK(run.wait_exit(3000) == 0u, "A did not end the run with 0");
        });
    }
    for (const Events &item : end()) {
        run_case(std::string("ends the run at the next poll: ") + item.name, [&] {
            Run run(with_double(new_log_path()));
            CHECK(run.wait_for_lines(1, 10000), "no first line");
            // Counted before the events here, so every later line counts against the limit: with 4
            // lines now, at most 6 may stand at the end. wait_exit has joined the readers by then,
            // so that count is final.
            const std::size_t before = run.lines();
            inject(item.events);
            const auto code = run.wait_exit(3000);
            // On a timeout `code` is empty: the comparison fails and the message shows 999.
            CHECK(code == 0u, "exit code " + std::to_string(code.value_or(999)));
            // At most the turn under way finishes its line.
            CHECK(run.lines() <= before + 2, std::to_string(run.lines() - before) + " more lines");
        });
    }
}

}  // namespace driver
