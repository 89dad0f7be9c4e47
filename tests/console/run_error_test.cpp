/*
 * Checks how a run-time error becomes a report and an exit code. Two tables drive the pure steps
 * directly: formatting a number and a place into bytes, and mapping a signal and its code to an
 * error number. The last test raises a real error in a forked child, since that ends the process,
 * and resolves the printed place back to a function name.
 */
#include "posix/signals.h"
#include "run_error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support.h"

namespace {

using namespace console;
using namespace console::posix;

struct ReportCase {
    std::int32_t number;
    std::uint32_t place;
    const char *report;
};

TEST(RunErrorReport, IsFormattedByHand) {
    // The place is padded to eight upper-case digits, so 0x10 gives 00000010. INT32_MIN is here
    // because its magnitude, 2147483648, does not fit in an int32_t.
    const ReportCase cases[] = {
        {305, 0x1234, "\r\nRunError #305 at 00001234\r\n"},
        {0, 0, "\r\nRunError #0 at 00000000\r\n"},
        {216, 0xABCDEF01, "\r\nRunError #216 at ABCDEF01\r\n"},
        {-5, 0xFFFFFFFF, "\r\nRunError #-5 at FFFFFFFF\r\n"},
        {INT32_MAX, 0x10, "\r\nRunError #2147483647 at 00000010\r\n"},
        {INT32_MIN, 0xDEADBEEF, "\r\nRunError #-2147483648 at DEADBEEF\r\n"},
    };
    for (const ReportCase &c : cases) {
        char buffer[console::run_error_report_capacity];
        const std::size_t length = console::format_run_error_report(buffer, c.number, c.place);
        EXPECT_EQ(std::string(buffer, length), c.report) << c.number;
    }
}

TEST(FaultNumber, FollowsTheSignalAndItsCode) {
    // Where no number is mapped, the signal's own number is expected, as for SIGFPE sent by a
    // process (SI_USER).
    struct {
        int signal, code;
        bool overflow;
        std::int32_t number;
    } const cases[] = {
        {SIGSEGV, SEGV_MAPERR, false, 216}, {SIGSEGV, SEGV_ACCERR, true, 202},   {SIGBUS, BUS_ADRERR, false, 216},
        {SIGFPE, FPE_INTDIV, false, 200},   {SIGFPE, FPE_FLTDIV, false, 200},    {SIGFPE, FPE_FLTSUB, false, 201},
        {SIGFPE, FPE_FLTOVF, false, 205},   {SIGFPE, FPE_FLTUND, false, 206},    {SIGFPE, FPE_FLTINV, false, 207},
        {SIGFPE, FPE_INTOVF, false, 215},   {SIGFPE, FPE_FLTRES, false, SIGFPE}, {SIGFPE, SI_USER, false, SIGFPE},
        {SIGTRAP, TRAP_BRKPT, false, 305},  {SIGILL, ILL_ILLOPC, false, SIGILL}, {SIGABRT, SI_TKILL, false, SIGABRT},
        {SIGSYS, 1, false, SIGSYS},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(signals::fault_number(c.signal, c.code, c.overflow), c.number)
            << "signal " << c.signal << " code " << c.code;
    }
}

// The place of a raised error is the raising call, as addr2line reads it.
__attribute__((noinline)) void fail_with_write_error() { run_error::raise_error(run_error::write_failed); }

TEST(RaiseError, WritesOneReportAndExitsWithCode4) {
    const auto child = console_test::run_in_child([] { fail_with_write_error(); });
    ASSERT_TRUE(WIFEXITED(child.status));
    // The child would exit 0 if the call returned, so 4 shows that raise_error ended it.
    EXPECT_EQ(WEXITSTATUS(child.status), 4);

    const std::string prefix = "\r\nRunError #305 at ";
    // Eight digits and the final CR LF make 10. An exact size rules out a second report and keeps
    // the substr calls below in range.
    ASSERT_EQ(child.stdout_bytes.size(), prefix.size() + 10) << child.stdout_bytes;
    EXPECT_EQ(child.stdout_bytes.substr(0, prefix.size()), prefix);
    EXPECT_EQ(child.stdout_bytes.substr(prefix.size() + 8), "\r\n");
    const std::string hex = child.stdout_bytes.substr(prefix.size(), 8);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;

    const auto place = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    // Searched for, not compared, because the demangled name also carries its namespace and
    // parentheses.
    EXPECT_NE(console_test::function_at(console_test::own_executable(), place).find("fail_with_write_error"),
              std::string::npos);
}

}  // namespace
