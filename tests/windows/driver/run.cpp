/*
 * Starts tambro-demo.exe with redirected standard handles and collects what it writes. The
 * constructor makes the pipes and the process, then starts one reader thread for each output pipe;
 * these append bytes under a shared lock and stamp each line end on standard output with its time.
 * wait_for_lines polls the number of stamps, while wait_exit joins the readers, so output fetched
 * after it has returned a code is complete. The destructor ends a program that still runs before
 * it joins the readers.
 */
#include "run.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "input.h"
#include "wine.h"

namespace driver {

namespace {

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// A pipe whose one end, `child_end`, is inherited by the next program made.
void make_pipe(HANDLE &read, HANDLE &write, bool child_reads) {
    if (CreatePipe(&read, &write, &inheritable, 0) == FALSE) throw std::runtime_error("CreatePipe failed");
    // Only the program's end may be inherited. If the program also held the read end of its own
    // output, closing the driver's handle in read_all would not make its next write fail.
    SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Run::Run(const RunOptions &options) {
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
    case RunOptions::Out::pipe:
        startup.hStdOutput = out_write;
        break;
    case RunOptions::Out::screen:
        startup.hStdOutput = options.screen;
        break;
    case RunOptions::Out::invalid:
        startup.hStdOutput = INVALID_HANDLE_VALUE;
        break;
    }
    startup.hStdError = err_write;

    // CreateProcessW gets no environment block, so the program copies the driver's own; the
    // variables are set just before and removed right after. This changes the whole driver
    // process, so two Runs must not be constructed at the same time.
    for (const auto &[name, value] : options.environment) SetEnvironmentVariableW(name.c_str(), value.c_str());
    std::wstring command = L"\"" + options.directory + L"\\tambro-demo.exe\"";
    PROCESS_INFORMATION info{};
    started_us_ = now_us();
    const BOOL made = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     options.own_group ? CREATE_NEW_PROCESS_GROUP : 0, nullptr,
                                     options.directory.c_str(), &startup, &info);
    for (const auto &[name, value] : options.environment) SetEnvironmentVariableW(name.c_str(), nullptr);
    // While the driver still held these write ends, the pipes would not end with the program, and
    // joining the readers would block.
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
    // The readers start after the last throw: a constructor that throws runs no destructor of its
    // class, and destroying a joinable thread would terminate the driver.
    out_.reader = std::thread([this] { read_all(out_); });
    err_.reader = std::thread([this] { read_all(err_); });
}

Run::~Run() {
    // The program must end first, since the readers joined below return only when their pipes end.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 5000);
    for (Stream *stream : {&out_, &err_}) {
        if (stream->reader.joinable()) stream->reader.join();
        if (stream->read != nullptr) CloseHandle(stream->read);
    }
    CloseHandle(process_);
    wine::drop_reads_of_ended_programs(console_input());
}

void Run::read_all(Stream &stream) {
    for (;;) {
        char buffer[4096];
        DWORD got = 0;
        const HANDLE read = stream.read;  // changed only by this thread
        // The read blocks outside the lock, so the other methods can look at the output meanwhile.
        if (ReadFile(read, buffer, sizeof buffer, &got, nullptr) == FALSE || got == 0) return;
        const long long when = now_us();
        const std::lock_guard guard(lock_);
        for (DWORD i = 0; i < got; ++i) {
            stream.bytes += buffer[i];
            if (&stream == &out_ && buffer[i] == '\n') line_times_.push_back(when);
        }
        // Tested once per chunk, not per line: with a limit of 2, a read that brings three line
        // ends stops at 3.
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
        // This wait is also the pause between two polls.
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
    for (Stream *stream : {&out_, &err_}) {
        // Joining only what is joinable lets wait_exit be called again, and the destructor run
        // after it.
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

std::wstring widen(const std::string &text) {
    // A length of 0 is an error to the conversion call, so empty text returns early.
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring &text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace driver
