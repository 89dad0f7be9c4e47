// A recording stand-in for libtambro: the same soname and the same four
// calls, so that a test can put it in front of the real library with
// LD_LIBRARY_PATH and see exactly what the program asks of it. It makes no
// sound, and, like the real library, never writes to stdout or stderr.
//
// Results: TAMBRO_Init, TAMBRO_Sample_Play and TAMBRO_Free return 0;
// TAMBRO_Sample_LoadFile returns the handle 7.
//
// Controlled by the environment:
//
//   TAMBRO_DOUBLE_LOG=<path>
//       Appends two lines per call, one on entry and one on return, each
//       starting with the CLOCK_MONOTONIC time in seconds and the caller's
//       thread id:
//           <sec>.<nsec> <tid> call TAMBRO_Sample_LoadFile "enigma.mp3" 1 0
//           <sec>.<nsec> <tid> return TAMBRO_Sample_LoadFile 7
//       A NULL name is logged as NULL. The file is opened at the first call.
//
//   TAMBRO_DOUBLE_SLEEP=<function>=<ms>[,<function>=<ms>...]
//       Sleeps that long inside the named call, between its two log lines,
//       e.g. TAMBRO_DOUBLE_SLEEP=TAMBRO_Sample_LoadFile=500.
//
//   TAMBRO_DOUBLE_FAULT=<kind>
//       Raises a fault in the call named by TAMBRO_DOUBLE_FAULT_IN, after
//       its entry line. Kinds:
//           segv    read through a bad pointer (SIGSEGV)
//           bus     read a page past the end of a file (SIGBUS)
//           intdiv  integer division by zero (SIGFPE, FPE_INTDIV)
//           fltdiv, fltovf, fltund, fltinv
//                   a floating-point trap for division by zero, overflow,
//                   underflow or an invalid operation (SIGFPE)
//           stack   unbounded recursion (SIGSEGV on the stack's guard)
//           trap    a breakpoint instruction (SIGTRAP)
//           ill     an illegal instruction (SIGILL)
//           abort   abort() (SIGABRT)
//   TAMBRO_DOUBLE_FAULT_IN=<function>     default TAMBRO_Sample_Play
//   TAMBRO_DOUBLE_FAULT_THREAD=caller|own|both   default caller
//       own: the call starts a thread of the double's own, which blocks the
//       control signals as a library's playback thread does, waits
//       TAMBRO_DOUBLE_FAULT_DELAY milliseconds (default 0) and then faults;
//       the call itself returns normally.
//       both: the own thread and the calling thread fault at once.
#include "tambro.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cfenv>
#include <cfloat>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

// The faults are named functions, so that a test can look up the place of a
// report with addr2line and find the one it asked for.
extern "C" {
__attribute__((noinline)) void double_fault_segv();
__attribute__((noinline)) void double_fault_bus();
__attribute__((noinline)) void double_fault_intdiv();
__attribute__((noinline)) void double_fault_float(int exception);
__attribute__((noinline)) void double_fault_stack();
__attribute__((noinline)) void double_fault_trap();
__attribute__((noinline)) void double_fault_ill();
}

namespace {

constexpr std::int32_t sample_handle = 7;

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

void log_line(const char* format, ...) {
    static int fd = -2;
    if (fd == -2) {
        const char* path = env("TAMBRO_DOUBLE_LOG");
        fd = path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    if (fd < 0) return;

    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[512];
    int length = std::snprintf(line, sizeof line, "%lld.%09ld %d ", static_cast<long long>(now.tv_sec),
                               now.tv_nsec, static_cast<int>(gettid()));
    va_list args;
    va_start(args, format);
    length += std::vsnprintf(line + length, sizeof line - static_cast<std::size_t>(length) - 1, format, args);
    va_end(args);
    if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    // One write per line: O_APPEND keeps lines whole even across threads.
    (void)!write(fd, line, static_cast<std::size_t>(length));
}

// The milliseconds TAMBRO_DOUBLE_SLEEP gives `function`, or 0.
long sleep_ms_for(std::string_view function) {
    const char* setting = env("TAMBRO_DOUBLE_SLEEP");
    if (setting == nullptr) return 0;
    std::string_view rest(setting);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == function) {
            return std::strtol(std::string(item.substr(equals + 1)).c_str(), nullptr, 10);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return 0;
}

void sleep_ms(long ms) {
    timespec length{ms / 1000, (ms % 1000) * 1'000'000L};
    while (nanosleep(&length, &length) != 0 && errno == EINTR) {
    }
}

void fault(std::string_view kind) {
    if (kind == "segv") double_fault_segv();
    if (kind == "bus") double_fault_bus();
    if (kind == "intdiv") double_fault_intdiv();
    if (kind == "fltdiv") double_fault_float(FE_DIVBYZERO);
    if (kind == "fltovf") double_fault_float(FE_OVERFLOW);
    if (kind == "fltund") double_fault_float(FE_UNDERFLOW);
    if (kind == "fltinv") double_fault_float(FE_INVALID);
    if (kind == "stack") double_fault_stack();
    if (kind == "trap") double_fault_trap();
    if (kind == "ill") double_fault_ill();
    if (kind == "abort") std::abort();
}

// Each frame hands its own to the next, so that none can be folded away.
__attribute__((noinline)) std::size_t recurse(std::size_t depth, volatile char* caller) {
    volatile char frame[256];
    frame[0] = caller[0];
    if (depth == 0) return 0;
    const std::size_t below = recurse(depth - 1, frame);
    frame[1] = static_cast<char>(below);
    return below + static_cast<std::size_t>(frame[1]);
}

void* fault_on_own_thread(void*) {
    sigset_t control;
    sigemptyset(&control);
    for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&control, signal);
    pthread_sigmask(SIG_BLOCK, &control, nullptr);
    const char* delay = env("TAMBRO_DOUBLE_FAULT_DELAY");
    sleep_ms(delay != nullptr ? std::strtol(delay, nullptr, 10) : 0);
    if (const char* kind = env("TAMBRO_DOUBLE_FAULT")) fault(kind);
    return nullptr;
}

void start_fault_thread() {
    pthread_t own;
    if (pthread_create(&own, nullptr, fault_on_own_thread, nullptr) == 0) pthread_detach(own);
}

}  // namespace

// Each fault is kept from being optimised away, and from being caught by a
// sanitizer first: the program's own fault handler is what is under test.
extern "C" {

void double_fault_segv() {
    // A read, so that two threads faulting at once are no data race.
    const volatile int* volatile bad = reinterpret_cast<const volatile int*>(std::uintptr_t{16});
    (void)*bad;
}

void double_fault_bus() {
    // A shared mapping of an empty file: its first page lies past the end.
    const int fd = memfd_create("tambro-double-bus", MFD_CLOEXEC);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return;
    const volatile char* byte = static_cast<const volatile char*>(page);
    (void)*byte;
}

__attribute__((no_sanitize("undefined"))) void double_fault_intdiv() {
    // Both operands unknown, so that a real division instruction is made.
    volatile int one = 1, zero = 0;
    volatile int quotient = one / zero;
    (void)quotient;
}

__attribute__((no_sanitize("undefined"))) void double_fault_float(int exception) {
    feenableexcept(exception);
    volatile double a = 1.0, b = 0.0;
    switch (exception) {
    case FE_OVERFLOW: a = DBL_MAX; b = DBL_MAX; break;
    case FE_UNDERFLOW: a = DBL_MIN; b = DBL_MIN; break;
    case FE_INVALID: a = 0.0; b = 0.0; break;
    default: break;
    }
    volatile double result = (exception == FE_OVERFLOW || exception == FE_UNDERFLOW) ? a * b : a / b;
    (void)result;
}

void double_fault_stack() {
    volatile std::size_t depth = SIZE_MAX;
    volatile char start[1] = {0};
    (void)recurse(depth, start);
}

void double_fault_trap() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#elif defined(__aarch64__)
    __asm__ volatile("brk #0");
#else
    raise(SIGTRAP);
#endif
}

void double_fault_ill() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("ud2");
#else
    raise(SIGILL);
#endif
}

}  // extern "C"

#include "recorded_calls.h"
