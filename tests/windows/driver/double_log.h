// The log that the recording double of tambro.dll writes: one line a call
// or return, "<us> <tid> call ..." with the time on now_us()'s clock.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_DOUBLE_LOG_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_DOUBLE_LOG_H

#include <windows.h>

#include <string>
#include <vector>

namespace driver {

// The lines of the double's log at `path` (empty when none).
std::vector<std::string> read_log(const std::wstring &path);
// Just the "call ..." and "return ..." parts, in order.
std::vector<std::string> log_events(const std::vector<std::string> &log);
// Waits until a log line contains `text`; false on timeout.
bool wait_for_log(const std::wstring &path, const std::string &text, DWORD timeout_ms);
// The time (now_us) of the first log line containing `text`, or 0.
long long log_time(const std::vector<std::string> &log, const std::string &text);

}  // namespace driver

#endif
