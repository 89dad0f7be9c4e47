#include "windows/key_reader.h"

#include <limits>

#include "windows/key_decoder.h"
#include "windows/signals.h"

namespace console::windows::key_reader {

namespace {

struct Reader {
    HANDLE in = INVALID_HANDLE_VALUE;
    std::atomic<std::uint32_t> *count = nullptr;
    HANDLE may_begin = nullptr;  // a manual-reset event
};
Reader reader;

// Never wraps back to zero: the poll only asks whether a key has come.
void add_key(std::atomic<std::uint32_t> &count) noexcept {
    const std::uint32_t now = count.load(std::memory_order_relaxed);
    if (now != std::numeric_limits<std::uint32_t>::max()) count.store(now + 1, std::memory_order_release);
}

DWORD WINAPI run(void *) {
    signals::prepare_thread();
    WaitForSingleObject(reader.may_begin, INFINITE);
    // One event at a time, blocking while the queue is empty. Input that is
    // no console fails at once: the thread then ends, and nothing is counted.
    for (;;) {
        INPUT_RECORD event{};
        DWORD got = 0;
        if (ReadConsoleInputA(reader.in, &event, 1, &got) == FALSE) return 0;
        if (got == 1 && counts_as_key_press(event)) add_key(*reader.count);
    }
}

}  // namespace

void mouse_off(HANDLE in) noexcept {
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode) == FALSE) return;
    if ((mode & ENABLE_MOUSE_INPUT) != 0) SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_MOUSE_INPUT));
}

bool start(HANDLE in, std::atomic<std::uint32_t> &count) noexcept {
    reader.in = in;
    reader.count = &count;
    reader.may_begin = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (reader.may_begin == nullptr) return false;
    HANDLE thread = CreateThread(nullptr, 0, run, nullptr, 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    return true;
}

void begin() noexcept {
    if (reader.may_begin != nullptr) SetEvent(reader.may_begin);
}

}  // namespace console::windows::key_reader
