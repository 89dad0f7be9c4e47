// The driver's groups of cases, one CTest test each.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_GROUPS_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_GROUPS_H

#include <string>
#include <vector>

#include "double_log.h"
#include "input.h"
#include "run.h"

namespace driver {

void calls_group();    // the four calls, their order and arguments; the exact output
void keys_group();     // which events end the run
void console_group();  // the console's state after a run; type-ahead
void ends_group();     // control events; input that is no console
void output_group();   // failed writes
void faults_group();   // exceptions on every thread, and their places
void loader_group();   // a missing tambro.dll
void figures_group();  // timings for the record, no checks

// Options for a run against the double, logging to `log`.
RunOptions with_double(const std::wstring &log);

// `count` copies of the line.
std::string lines_of(std::size_t count);

// A key that ends a run: A, down and up.
std::vector<INPUT_RECORD> key_a();

}  // namespace driver

#endif
