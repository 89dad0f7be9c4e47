#include "run.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "wine.h"

namespace driver {

namespace {

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// A pipe whose one end, `child_end`, is inherited by the next program made.
void make_pipe(HANDLE& read, HANDLE& write, bool child_reads) {
    if (CreatePipe(&read, &write, &inheritable, 0) == FALSE) throw std::runtime_error("CreatePipe failed");
    SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

long long now_us() {
    LARGE_INTEGER count{}, frequency{};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return count.QuadPart / frequency.QuadPart * 1'000'000 +
           count.QuadPart % frequency.QuadPart * 1'000'000 / frequency.QuadPart;
}

HANDLE console_input() {
    static HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr);
    return in;
}

void inject(const std::vector<INPUT_RECORD>& events) {
    DWORD written = 0;
    if (WriteConsoleInputW(console_input(), events.data(), static_cast<DWORD>(events.size()), &written) == FALSE ||
        written != events.size()) {
        throw std::runtime_error("WriteConsoleInputW failed");
    }
}

Run::Run(const RunOptions& options) {
    stop_after_ = options.stop_reading_after_lines;
    HANDLE out_write = nullptr, err_write = nullptr, in_read = nullptr, in_write = nullptr;
    make_pipe(out_.read, out_write, false);
    make_pipe(err_.read, err_write, false);
    if (!options.console_input) make_pipe(in_read, in_write, true);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = options.console_input ? console_input() : in_read;
    switch (options.out) {
    case RunOptions::Out::pipe: startup.hStdOutput = out_write; break;
    case RunOptions::Out::screen: startup.hStdOutput = options.screen; break;
    case RunOptions::Out::invalid: startup.hStdOutput = INVALID_HANDLE_VALUE; break;
    }
    startup.hStdError = err_write;

    for (const auto& [name, value] : options.environment) SetEnvironmentVariableW(name.c_str(), value.c_str());
    std::wstring command = L"\"" + options.directory + L"\\tambro-demo.exe\"";
    PROCESS_INFORMATION info{};
    started_us_ = now_us();
    const BOOL made = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     options.own_group ? CREATE_NEW_PROCESS_GROUP : 0, nullptr,
                                     options.directory.c_str(), &startup, &info);
    for (const auto& [name, value] : options.environment) SetEnvironmentVariableW(name.c_str(), nullptr);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (in_read != nullptr) CloseHandle(in_read);
    // The input pipe's writer is kept, so that the program's input never ends.
    (void)in_write;
    if (made == FALSE) {
        CloseHandle(out_.read);
        CloseHandle(err_.read);
        throw std::runtime_error("cannot start tambro-demo.exe in " + narrow(options.directory));
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    id_ = info.dwProcessId;
    out_.reader = std::thread([this] { read_all(out_); });
    err_.reader = std::thread([this] { read_all(err_); });
}

Run::~Run() {
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
    for (Stream* stream : {&out_, &err_}) {
        if (stream->reader.joinable()) stream->reader.join();
        if (stream->read != nullptr) CloseHandle(stream->read);
    }
    CloseHandle(process_);
    wine::drop_reads_of_ended_programs(console_input());
}

void Run::read_all(Stream& stream) {
    for (;;) {
        char buffer[4096];
        DWORD got = 0;
        const HANDLE read = stream.read;  // changed only by this thread
        if (ReadFile(read, buffer, sizeof buffer, &got, nullptr) == FALSE || got == 0) return;
        const long long when = now_us();
        const std::lock_guard guard(lock_);
        for (DWORD i = 0; i < got; ++i) {
            stream.bytes += buffer[i];
            if (&stream == &out_ && buffer[i] == '\n') line_times_.push_back(when);
        }
        if (&stream == &out_ && stop_after_ != 0 && line_times_.size() >= stop_after_) {
            CloseHandle(stream.read);
            stream.read = nullptr;
            return;
        }
    }
}

bool Run::wait_for_lines(std::size_t count, DWORD timeout_ms) {
    const long long deadline = now_us() + static_cast<long long>(timeout_ms) * 1000;
    while (now_us() < deadline) {
        if (lines() >= count) return true;
        if (WaitForSingleObject(process_, 5) == WAIT_OBJECT_0) {
            Sleep(50);  // what the program wrote last may still be in the pipe
            return lines() >= count;
        }
    }
    return lines() >= count;
}

std::optional<DWORD> Run::wait_exit(DWORD timeout_ms) {
    if (WaitForSingleObject(process_, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
    // The pipes end when the program's handles close, with the process.
    for (Stream* stream : {&out_, &err_}) {
        if (stream->reader.joinable()) stream->reader.join();
    }
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
}

std::string Run::output() {
    const std::lock_guard guard(lock_);
    return out_.bytes;
}

std::string Run::errors() {
    const std::lock_guard guard(lock_);
    return err_.bytes;
}

std::size_t Run::lines() {
    const std::lock_guard guard(lock_);
    return line_times_.size();
}

long long Run::first_line_us() {
    const std::lock_guard guard(lock_);
    return line_times_.empty() ? 0 : line_times_.front();
}

long long Run::last_line_us() {
    const std::lock_guard guard(lock_);
    return line_times_.empty() ? 0 : line_times_.back();
}

INPUT_RECORD key(WORD virtual_key, WORD scan_code, wchar_t character, bool down, DWORD state, WORD repeat) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    KEY_EVENT_RECORD& k = event.Event.KeyEvent;
    k.bKeyDown = down ? TRUE : FALSE;
    k.wRepeatCount = repeat;
    k.wVirtualKeyCode = virtual_key;
    k.wVirtualScanCode = scan_code;
    k.uChar.UnicodeChar = character;
    k.dwControlKeyState = state;
    return event;
}

std::vector<INPUT_RECORD> press(WORD virtual_key, WORD scan_code, wchar_t character, DWORD state) {
    return {key(virtual_key, scan_code, character, true, state), key(virtual_key, scan_code, character, false, state)};
}

INPUT_RECORD mouse_moved() {
    INPUT_RECORD event{};
    event.EventType = MOUSE_EVENT;
    event.Event.MouseEvent.dwMousePosition = {5, 3};
    event.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
    return event;
}

INPUT_RECORD mouse_clicked() {
    INPUT_RECORD event{};
    event.EventType = MOUSE_EVENT;
    event.Event.MouseEvent.dwMousePosition = {5, 3};
    event.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
    return event;
}

INPUT_RECORD focus(bool gained) {
    INPUT_RECORD event{};
    event.EventType = FOCUS_EVENT;
    event.Event.FocusEvent.bSetFocus = gained ? TRUE : FALSE;
    return event;
}

INPUT_RECORD menu(UINT command) {
    INPUT_RECORD event{};
    event.EventType = MENU_EVENT;
    event.Event.MenuEvent.dwCommandId = command;
    return event;
}

INPUT_RECORD window_size(SHORT width, SHORT height) {
    INPUT_RECORD event{};
    event.EventType = WINDOW_BUFFER_SIZE_EVENT;
    event.Event.WindowBufferSizeEvent.dwSize = {width, height};
    return event;
}

std::vector<std::string> read_log(const std::wstring& path) {
    std::vector<std::string> lines;
    std::ifstream file(narrow(path));
    for (std::string text; std::getline(file, text);) lines.push_back(text);
    return lines;
}

std::vector<std::string> log_events(const std::vector<std::string>& log) {
    std::vector<std::string> events;
    for (const std::string& text : log) {
        // "<us> <tid> call ..." or "<us> <tid> return ..."
        const std::size_t first = text.find(' ');
        const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos) events.push_back(text.substr(second + 1));
    }
    return events;
}

bool wait_for_log(const std::wstring& path, const std::string& text, DWORD timeout_ms) {
    const long long deadline = now_us() + static_cast<long long>(timeout_ms) * 1000;
    do {
        if (log_time(read_log(path), text) != 0) return true;
        Sleep(2);
    } while (now_us() < deadline);
    return false;
}

long long log_time(const std::vector<std::string>& log, const std::string& text) {
    for (const std::string& entry : log) {
        if (entry.find(text) != std::string::npos) return std::stoll(entry);
    }
    return 0;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace driver
