// The Windows test driver: runs in a console of its own (see launcher.cpp),
// starts tambro-demo.exe in that console and checks what it does.
//
//   driver.exe --real DIR --double DIR --rebased DIR --lonely DIR
//              --thread-fault DIR --work DIR [--dist DIR] GROUP
//
// Unix paths (from CMake, under Wine) are taken as Wine's Z: drive.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

#include "check.h"
#include "groups.h"
#include "paths.h"

namespace driver {

namespace {

Paths given;
int log_number = 0;

std::wstring native(std::wstring path) {
    if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
    for (wchar_t &c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

// The driver survives the control events it sends to its console.
BOOL WINAPI keep_running(DWORD) { return TRUE; }

}  // namespace

const Paths &paths() { return given; }

std::wstring new_log_path() {
    // Process ids come round again from run to run: a log left by an
    // earlier run goes first.
    const std::wstring path = given.work + L"\\calls-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++log_number) + L".log";
    DeleteFileW(path.c_str());
    return path;
}

}  // namespace driver

int wmain(int argc, wchar_t **argv) {
    using namespace driver;
    const std::map<std::wstring, void (*)()> groups = {
        {L"Calls", calls_group},   {L"Keys", keys_group},     {L"Console", console_group}, {L"Ends", ends_group},
        {L"Output", output_group}, {L"Faults", faults_group}, {L"Loader", loader_group},   {L"Figures", figures_group},
    };
    std::wstring group;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        std::wstring *target = arg == L"--real"           ? &given.real
                               : arg == L"--double"       ? &given.fake
                               : arg == L"--rebased"      ? &given.rebased
                               : arg == L"--lonely"       ? &given.lonely
                               : arg == L"--thread-fault" ? &given.thread_fault
                               : arg == L"--work"         ? &given.work
                               : arg == L"--dist"         ? &given.dist
                                                          : nullptr;
        if (target != nullptr && i + 1 < argc) {
            *target = native(argv[++i]);
        } else {
            group = arg;
        }
    }
    const auto found = groups.find(group);
    if (found == groups.end()) {
        std::fprintf(stderr, "driver: unknown group\n");
        return 2;
    }
    CreateDirectoryW(given.work.c_str(), nullptr);
    SetConsoleCtrlHandler(keep_running, TRUE);
    found->second();
    return failures() == 0 ? 0 : 1;
}
