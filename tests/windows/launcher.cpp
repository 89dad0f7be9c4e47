// Starts a program in a console of its own that no one can see, and waits
// for it: launcher.exe PROGRAM [ARGUMENTS...]. Its exit code is the
// program's; the program's standard output and error are the launcher's.
//
// A console program started without a terminal gets no console at all under
// Wine, and AllocConsole fails there; a process created with
// CREATE_NO_WINDOW gets a real, windowless one. On Windows it is the same.
#include <windows.h>

#include <cwchar>
#include <initializer_list>

namespace {

// The rest of the command line after the launcher's own name, as given.
const wchar_t *after_first_argument(const wchar_t *line) {
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"') quoted = !quoted;
        if (!quoted && (*line == L' ' || *line == L'\t')) break;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

}  // namespace

int wmain() {
    const wchar_t *rest = after_first_argument(GetCommandLineW());
    if (*rest == L'\0') return 2;
    wchar_t command[32768];
    if (wcslen(rest) + 3 >= sizeof command / sizeof command[0]) return 2;
    // A Unix path to the program (CMake's, under Wine) is taken as Wine's Z:
    // drive; the arguments are the program's to read.
    if (rest[0] == L'/') {
        wcscpy(command, L"Z:");
        wcscat(command, rest);
        for (wchar_t *c = command; *c != L'\0' && *c != L' '; ++c) {
            if (*c == L'/') *c = L'\\';
        }
    } else {
        wcscpy(command, rest);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;  // the program opens its console itself
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &process) == FALSE) {
        return 3;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
