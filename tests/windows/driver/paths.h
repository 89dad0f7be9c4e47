// Where the driver finds the programs under test, from its command line.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_PATHS_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_PATHS_H

#include <string>

namespace driver {

struct Paths {
    std::wstring real;          // tambro-demo.exe with the real tambro.dll
    std::wstring fake;          // tambro-demo.exe with the recording double
    std::wstring rebased;       // the same, the double linked at another image base
    std::wstring lonely;        // tambro-demo.exe with no tambro.dll at all
    std::wstring thread_fault;  // with the real library's test build that faults on its own threads
    std::wstring work;          // a folder for logs and files
    std::wstring dist;          // tools/build-windows's folder, with the tune (figures only)
};

const Paths &paths();

// A fresh log file name in the work folder.
std::wstring new_log_path();

}  // namespace driver

#endif
