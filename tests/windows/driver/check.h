// The driver's few test helpers: checks that record a failure and go on,
// and a case runner that names the case in every failure it reports.
#ifndef TAMBRO_TESTS_WINDOWS_DRIVER_CHECK_H
#define TAMBRO_TESTS_WINDOWS_DRIVER_CHECK_H

#include <functional>
#include <string>

namespace driver {

// Reports a failure of the case under way (printed at once, counted).
void fail(const std::string &what);

// Runs one case; exceptions (a program that cannot be started, say) are
// failures of that case.
void run_case(const std::string &name, const std::function<void()> &body);

// Names a case that cannot run here, and why.
void skip(const std::string &name, const std::string &why);

int failures();

// Printable form of a byte string: control characters escaped.
std::string shown(const std::string &bytes);

}  // namespace driver

#define CHECK(condition, message)                                                   \
    do {                                                                            \
        if (!(condition)) ::driver::fail(std::string(#condition ": ") + (message)); \
    } while (false)

#endif
