// The console services on the Windows console.
#include "console.h"

#include <atomic>
#include <cstdint>
#include <windows.h>

#include "end_guard.h"
#include "run_error.h"
#include "windows/key_reader.h"
#include "windows/output.h"
#include "windows/signals.h"
#include "windows/terminal.h"

namespace console {

namespace {

// Written only by the key reader; the poll compares it with zero.
std::atomic<std::uint32_t> key_count{0};

}  // namespace

void start() {
    // Faults first: any end from here on finds its report ready.
    windows::signals::install_faults();
    windows::signals::prepare_thread();
    windows::output::find_standard_output();
    windows::terminal::take(windows::output::standard_output());
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    windows::key_reader::mouse_off(in);
    const bool reading = windows::key_reader::start(in, key_count);
    // Type-ahead from before the start is dropped before the reader takes
    // its first event.
    FlushConsoleInputBuffer(in);
    if (reading) windows::key_reader::begin();
    windows::signals::install_control();
}

void write_out(std::string_view bytes) {
    // Another thread is ending the run: its output must be the last.
    if (end_guard::claimed()) end_guard::park();
    if (!windows::output::write_all(windows::output::standard_output(), bytes.data(), bytes.size())) {
        run_error::raise_error(run_error::write_failed);
    }
}

bool key_pressed() noexcept { return key_count.load(std::memory_order_acquire) != 0; }

void pause(std::chrono::milliseconds length) {
    // Sleep takes a DWORD; the demo's pauses are far below its range.
    Sleep(static_cast<DWORD>(length.count()));
}

void finish() {
    windows::terminal::restore();
    windows::signals::remove();
}

}  // namespace console
