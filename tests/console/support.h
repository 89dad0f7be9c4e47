// Helpers shared by the console tests: running code in a child process with
// its stdout captured, and asking addr2line what a place names.
#ifndef TAMBRO_TESTS_CONSOLE_SUPPORT_H
#define TAMBRO_TESTS_CONSOLE_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace console_test {

struct ChildResult {
    int status = 0;  // as waitpid gives it
    std::string stdout_bytes;
};

// Runs `body` in a forked child whose stdout is a pipe read by the parent.
// The child exits 0 if `body` returns.
inline ChildResult run_in_child(const std::function<void()> &body) {
    int out[2];
    if (pipe(out) != 0) return {-1, {}};
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        body();
        _exit(0);
    }
    close(out[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        result.stdout_bytes.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    waitpid(child, &result.status, 0);
    return result;
}

// The function that addr2line finds at `place` in `file`, demangled.
inline std::string function_at(const std::string &file, std::uint32_t place) {
    char command[1024];
    std::snprintf(command, sizeof command, "%s -f -C -e '%s' 0x%x", TAMBRO_ADDR2LINE, file.c_str(), place);
    FILE *pipe = popen(command, "r");
    if (pipe == nullptr) return {};
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    std::string name = got ? line : "";
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

inline std::string own_executable() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace console_test

#endif
