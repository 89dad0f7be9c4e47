/*
 * Finds events and their times in the double's log. Each read opens the file afresh, so
 * wait_for_log can poll a log that is still being written, and a file that does not exist yet
 * gives no lines. A time of 0 means no match, and the polling loop relies on it.
 */
#include "double_log.h"

#include <fstream>

#include "run.h"

namespace driver {

std::vector<std::string> read_log(const std::wstring &path) {
    std::vector<std::string> lines;
    std::ifstream file(narrow(path));
    for (std::string text; std::getline(file, text);) lines.push_back(text);
    return lines;
}

std::vector<std::string> log_events(const std::vector<std::string> &log) {
    std::vector<std::string> events;
    for (const std::string &text : log) {
        // "<us> <tid> call ..." or "<us> <tid> return ..."
        const std::size_t first = text.find(' ');
        const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos) events.push_back(text.substr(second + 1));
    }
    return events;
}

bool wait_for_log(const std::wstring &path, const std::string &text, DWORD timeout_ms) {
    const long long deadline = now_us() + static_cast<long long>(timeout_ms) * 1000;
    do {
        if (log_time(read_log(path), text) != 0) return true;
        Sleep(2);
    } while (now_us() < deadline);
    return false;
}

long long log_time(const std::vector<std::string> &log, const std::string &text) {
    for (const std::string &entry : log) {
        // stoll stops at the first space: "1500 34 call X" gives 1500.
        if (entry.find(text) != std::string::npos) return std::stoll(entry);
    }
    return 0;
}

}  // namespace driver
