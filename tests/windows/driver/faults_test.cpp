// Exceptions that nothing handles, on the main thread and on the library's
// own, end the run with one report and exit code 4: the number from the
// table, the place as the offset within the faulting module, which resolves
// to the faulting function.
#include <cstdint>
#include <cstdio>
#include <map>

#include "check.h"
#include "groups.h"
#include "paths.h"
#include "wine.h"

namespace driver {

namespace {

// 32-bit x86 has an instruction for an array bound exceeded and one for an
// integer overflow; x86-64 has neither, and the double raises their codes.
constexpr const char *instruction_or_raise(const char *function) {
#if defined(__i386__)
    // faults_group compares the reported place with this name, so on 32-bit x86 the place must lie
    // inside the named export.
    return function;
#else
    (void)function;
    // A null name leaves out only the check of the place; the number and the exit code are still
    // checked.
    return nullptr;
#endif
}

// One row of the table: run_fault passes kind to the double through the environment, and number
// and function are what the report must then show.
struct Fault {
    const char *kind;      // TAMBRO_DOUBLE_FAULT
    std::int32_t number;   // the report's
    const char *function;  // the double's export that faults; nullptr: RaiseException's own code
};

// The report prints its number signed, so the two codes in hexadecimal are cast: 0xC000001D
// becomes -1073741795 and 0xE0001234 becomes -536866252.
const Fault faults[] = {
    {"segv", 216, "fault_segv"},
    {"intdiv", 200, "fault_intdiv"},
    {"fltdiv", 200, "fault_float"},
    {"fltovf", 205, "fault_float"},
    {"fltund", 206, "fault_float"},
    {"fltinv", 207, "fault_float"},
    {"stack", 202, "fault_recurse"},
    {"trap", 305, "fault_trap"},
    {"ill", static_cast<std::int32_t>(0xC000001Du), "fault_ill"},
    {"bounds", 201, instruction_or_raise("fault_bounds")},
    {"intovf", 215, instruction_or_raise("fault_intovf")},
    {"other", static_cast<std::int32_t>(0xE0001234u), nullptr},
};

// The list goes beyond the functions that fault, because function_at picks the nearest known
// export below a place: code in an export left out here could be credited to the one before it.
const char *const exports[] = {"fault_segv",
                               "fault_intdiv",
                               "fault_float",
                               "fault_recurse",
                               "fault_trap",
                               "fault_ill",
                               "fault_bounds",
                               "fault_intovf",
                               "fault_raise",
                               "TAMBRO_Init",
                               "TAMBRO_Sample_LoadFile",
                               "TAMBRO_Sample_Play",
                               "TAMBRO_Free"};

// The offsets of the double's exports within it.
std::map<std::uint32_t, std::string> export_offsets(const std::wstring &directory) {
    std::map<std::uint32_t, std::string> offsets;
    const std::wstring path = directory + L"\\tambro.dll";
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // With an empty map function_at answers "" for every place, so a library that does not load
    // here shows up as failed checks of the place.
    if (module == nullptr) return offsets;
    for (const char *name : exports) {
        const auto address = reinterpret_cast<std::uintptr_t>(GetProcAddress(module, name));
        // A module handle is its base address, so the difference holds wherever the module is
        // loaded: a base of 0x10000000 and a function at 0x10001450 give 0x1450. Names that the
        // module does not export are passed over, so one list can serve both the double and the
        // real library's test build.
        if (address != 0)
            offsets[static_cast<std::uint32_t>(address - reinterpret_cast<std::uintptr_t>(module))] = name;
    }
    // The map holds plain numbers and copied names, so it stays valid after the module is gone.
    FreeLibrary(module);
    return offsets;
}

// The export at or below `place`, when `place` lies close enough above it
// to be inside it.
std::string function_at(const std::map<std::uint32_t, std::string> &offsets, std::uint32_t place) {
    // upper_bound gives the first export strictly above the place, and one step back gives the one
    // at or below it. With exports at 0x1000 and 0x1100, place 0x1010 yields the first and 0x1100
    // the second, while 0x1300 is 0x200 past the second and yields "". An empty map, or a place
    // below the first export, stops at the begin test.
    auto above = offsets.upper_bound(place);
    if (above == offsets.begin()) return "";
    --above;
    return place - above->first < 0x200 ? above->second : "";
}

// count is filled whenever the head of a report occurs, but found is true only for a well-formed
// report that ends the output. number, place and before can be set while found is false, so check
// found as well.
struct Report {
    bool found = false;
    std::int32_t number = 0;
    std::uint32_t place = 0;
    std::string before;  // the output before it
    std::size_t count = 0;
};

Report find_report(const std::string &out) {
    Report report;
    const std::string head = "\r\nRunError #";
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return report;
    // Counts each head once, stepping over its length after every match; the first search finds
    // the one at `at` again, so a single report gives 1.
    for (std::size_t from = at; (from = out.find(head, from)) != std::string::npos; from += head.size()) ++report.count;
    long number = 0;
    unsigned place = 0;
    int used = 0;
    if (std::sscanf(out.c_str() + at + head.size(), "%ld at %8X\r\n%n", &number, &place, &used) < 2) return report;
    char expected[64];
    // sscanf is lenient: white space in its format matches any amount, and it takes short or
    // lower-case hexadecimal. Printing the values back and comparing up to the end of the output
    // demands the exact form, such as "RunError #216 at 00001450", with nothing after its line
    // end.
    std::snprintf(expected, sizeof expected, "\r\nRunError #%ld at %08X\r\n", number, place);
    report.found = out.compare(at, std::string::npos, expected) == 0;
    report.number = static_cast<std::int32_t>(number);
    report.place = place;
    report.before = out.substr(0, at);
    return report;
}

// Runs the program once with the given fault and hands the exit code back through `code`, which
// stays empty if the program is still running after ten seconds.
Report run_fault(const std::wstring &directory, const char *kind, const wchar_t *thread, const std::wstring &log,
                 std::optional<DWORD> &code) {
    RunOptions options = with_double(log);
    options.directory = directory;
    options.environment.push_back({L"TAMBRO_DOUBLE_FAULT", widen(kind)});
    options.environment.push_back({L"TAMBRO_DOUBLE_FAULT_THREAD", thread});
    options.environment.push_back({L"TAMBRO_DOUBLE_FAULT_DELAY", L"250"});
    Run run(options);
    // This wait comes before the output is read, because it joins the reader threads; only then is
    // the text that find_report searches complete.
    code = run.wait_exit(10000);
    return find_report(run.output());
}

}  // namespace

void faults_group() {
    const auto offsets = export_offsets(paths().fake);
    const struct {
        const wchar_t *thread;
        const char *name;
    } threads[] = {{L"caller", "main thread"}, {L"own", "library's thread"}};

    // Twelve faults on two threads make 24 cases, less those skipped under Wine.
    for (const auto &thread : threads) {
        for (const Fault &fault : faults) {
            const std::string name = std::string(fault.kind) + " on the " + thread.name;
            if (fault.number == 202 && !wine::reports_stack_overflow()) {
                skip(name, "Wine gives a stack overflow no room for its report");
                continue;
            }
            if (fault.number == 305 && !wine::reports_breakpoint()) {
                skip(name, "Wine's WoW64 mode loses a 32-bit program's breakpoint");
                continue;
            }
            run_case(name, [&] {
                const std::wstring log = new_log_path();
                std::optional<DWORD> code;
                const Report report = run_fault(paths().fake, fault.kind, thread.thread, log, code);
                // An empty optional equals no number, so a run that never ended fails here too and
                // is shown as 999.
                CHECK(code == 4u, "exit code " + std::to_string(code.value_or(999)));
                CHECK(report.found, "no report, or more after it");
                CHECK(report.count == 1, std::to_string(report.count) + " reports");
                CHECK(report.number == fault.number, "number " + std::to_string(report.number));
                if (fault.function != nullptr) {
                    CHECK(function_at(offsets, report.place) == fault.function,
                          "place " + std::to_string(report.place) + " in '" + function_at(offsets, report.place) + "'");
                }
                // Whatever came before is whole lines: the main thread's
                // fault stops it before the first.
                CHECK(report.before == lines_of(report.before.size() / (sizeof line - 1)),
                      "before the report: " + shown(report.before));
                if (std::string(thread.name) == "main thread") CHECK(report.before.empty(), "lines before the report");
                CHECK(log_time(read_log(log), "call TAMBRO_Free") == 0, "TAMBRO_Free was called");
            });
        }
    }

    // The real library's own thread (its output's), in its test build, in
    // the middle of play on the private sound server (PULSE_SERVER) that
    // the test runs with: the seam interrupts it 300 ms after it started.
    const auto library_offsets = export_offsets(paths().thread_fault);
    const struct {
        const wchar_t *kind;
        std::int32_t number;
        const char *function;
    } library_faults[] = {{L"segv", 216, "fault_segv"}, {L"stack", 202, "fault_recurse"}};
    for (const auto &fault : library_faults) {
        const std::string name = narrow(fault.kind) + " on a thread the real library starts";
        if (fault.number == 202 && !wine::reports_stack_overflow()) {
            skip(name, "Wine gives a stack overflow no room for its report");
            continue;
        }
        run_case(name, [&] {
            // Built without with_double, as the real library is loaded here; these cases therefore
            // judge only the exit code and the output, not a log of calls.
            RunOptions options;
            options.directory = paths().thread_fault;
            options.environment = {{L"TAMBRO_THREAD_FAULT", fault.kind}, {L"TAMBRO_THREAD_FAULT_DELAY", L"300"}};
            Run run(options);
            const auto code = run.wait_exit(10000);
            const Report report = find_report(run.output());
            CHECK(code == 4u, "exit code " + std::to_string(code.value_or(999)));
            CHECK(report.found && report.count == 1, "output: " + shown(run.output()));
            CHECK(report.number == fault.number, "number " + std::to_string(report.number));
            CHECK(function_at(library_offsets, report.place) == fault.function,
                  "place " + std::to_string(report.place) + " in '" + function_at(library_offsets, report.place) + "'");
            // Here the output before the report must not be empty, which shows that the program
            // was already printing. The division rounds down: a line is 19 bytes, so 38 bytes
            // match two lines, while 40 are still compared with two and fail.
            CHECK(!report.before.empty() && report.before == lines_of(report.before.size() / (sizeof line - 1)),
                  "the lines ran before the fault, whole: " + shown(report.before));
        });
    }

    // Either thread may be the one that reports, so the place is not checked. A second report
    // anywhere raises the count, and stray text after the first clears found.
    run_case("two threads faulting at once give one report", [] {
        std::optional<DWORD> code;
        const std::wstring log = new_log_path();
        RunOptions options = with_double(log);
        options.environment.push_back({L"TAMBRO_DOUBLE_FAULT", L"segv"});
        options.environment.push_back({L"TAMBRO_DOUBLE_FAULT_THREAD", L"both"});
        Run run(options);
        code = run.wait_exit(10000);
        const Report report = find_report(run.output());
        CHECK(code == 4u, "exit code " + std::to_string(code.value_or(999)));
        CHECK(report.found && report.count == 1, "output: " + shown(run.output()));
        CHECK(report.number == 216, "number " + std::to_string(report.number));
    });

    run_case("the place does not depend on where the module was loaded", [&] {
        std::optional<DWORD> code_here, code_there;
        const Report here = run_fault(paths().fake, "segv", L"caller", new_log_path(), code_here);
        const Report there = run_fault(paths().rebased, "segv", L"caller", new_log_path(), code_there);
        // Without a report both places would be 0 and agree, so found has to be checked as well.
        CHECK(here.found && there.found, "no report");
        CHECK(here.place == there.place,
              "places " + std::to_string(here.place) + " and " + std::to_string(there.place));
        CHECK(function_at(offsets, there.place) == "fault_segv", "place in another function");
    });
}

// The process is created even though the library is missing; the failure appears only as the exit
// code, so the Run constructor is expected to succeed here.
void loader_group() {
    run_case("without tambro.dll the loader stops the program before any of its code runs", [] {
        RunOptions options;
        options.directory = paths().lonely;
        Run run(options);
        const auto code = run.wait_exit(10000);
        CHECK(code == wine::dll_not_found_exit, "exit code " + std::to_string(code.value_or(999)));
        CHECK(run.output().empty(), "output: " + shown(run.output()));
    });
}

}  // namespace driver
