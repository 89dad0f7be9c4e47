/*
 * Runs named cases and prints what became of them. run_case sets the name that fail() prints and
 * compares the failure count before and after the body, so a case with several failed checks still
 * ends in one FAIL line of its own. Name and count are shared without a lock, so checks belong on
 * one thread.
 */
#include "check.h"

#include <cstdio>
#include <exception>

namespace driver {

namespace {

std::string current;
int failed = 0;

}  // namespace

void fail(const std::string &what) {
    ++failed;
    std::fprintf(stdout, "FAIL %s: %s\n", current.c_str(), what.c_str());
    std::fflush(stdout);
}

void run_case(const std::string &name, const std::function<void()> &body) {
    current = name;
    const int before = failed;
    try {
        body();
    } catch (const std::exception &e) {
        fail(std::string("exception: ") + e.what());
    }
    std::fprintf(stdout, "%s %s\n", failed == before ? "ok  " : "FAIL", name.c_str());
    std::fflush(stdout);
}

void skip(const std::string &name, const std::string &why) {
    std::fprintf(stdout, "skip %s: %s\n", name.c_str(), why.c_str());
    std::fflush(stdout);
}

int failures() { return failed; }

std::string shown(const std::string &bytes) {
    std::string out;
    for (const char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Four characters and the null: byte 0x1B becomes \x1B.
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace driver
