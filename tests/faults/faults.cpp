// The faults of faults.h. Each is kept from being optimised away, and from
// being caught by a sanitizer first: the program's own fault handler is what
// is under test.
#include "faults.h"

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cfenv>
#include <sys/mman.h>
#endif

namespace {

enum class Float { divide_by_zero, overflow, underflow, invalid };

#if defined(_WIN32)
// The exception masks of _controlfp_s: an x87's on 32-bit x86, and there its
// traps are reported by their own codes (unmasked SSE traps come as "multiple
// traps" on 32-bit Windows); the SSE unit's on x86-64.
unsigned exception_of(Float which) {
    switch (which) {
    case Float::divide_by_zero:
        return _EM_ZERODIVIDE;
    case Float::overflow:
        return _EM_OVERFLOW;
    case Float::underflow:
        return _EM_UNDERFLOW;
    case Float::invalid:
        return _EM_INVALID;
    }
    return 0;
}
#else
unsigned exception_of(Float which) {
    switch (which) {
    case Float::divide_by_zero:
        return FE_DIVBYZERO;
    case Float::overflow:
        return FE_OVERFLOW;
    case Float::underflow:
        return FE_UNDERFLOW;
    case Float::invalid:
        return FE_INVALID;
    }
    return 0;
}
#endif

}  // namespace

namespace faults {

void raise(std::string_view kind) noexcept {
    if (kind == "segv") fault_segv();
    if (kind == "intdiv") fault_intdiv();
    if (kind == "fltdiv") fault_float(exception_of(Float::divide_by_zero));
    if (kind == "fltovf") fault_float(exception_of(Float::overflow));
    if (kind == "fltund") fault_float(exception_of(Float::underflow));
    if (kind == "fltinv") fault_float(exception_of(Float::invalid));
    if (kind == "stack") {
        volatile std::size_t depth = SIZE_MAX;
        volatile char start[1] = {0};
        (void)fault_recurse(depth, start);
    }
    if (kind == "trap") fault_trap();
    if (kind == "ill") fault_ill();
#if defined(_WIN32)
    if (kind == "bounds") fault_bounds();
    if (kind == "intovf") fault_intovf();
    if (kind == "other") fault_raise(0xE0001234);
#else
    if (kind == "bus") fault_bus();
    if (kind == "abort") std::abort();
#endif
}

}  // namespace faults

void fault_segv() {
    // A read, so that two threads faulting at once are no data race.
    const volatile int *volatile bad = reinterpret_cast<const volatile int *>(std::uintptr_t{16});
    (void)*bad;
}

__attribute__((no_sanitize("undefined"))) void fault_intdiv() {
#if defined(__x86_64__) || defined(__i386__)
    // Both operands unknown, so that a real division instruction is made.
    volatile int one = 1, zero = 0;
    volatile int quotient = one / zero;
    (void)quotient;
#endif
}

__attribute__((no_sanitize("undefined"))) void fault_float(unsigned exception) {
#if defined(_WIN32)
    unsigned control = 0;
    _clearfp();
    _controlfp_s(&control, _MCW_EM & ~exception, _MCW_EM);
#else
    // Fails where the core has no floating-point traps (most ARM cores).
    if (feenableexcept(static_cast<int>(exception)) == -1) return;
#endif
    const bool product = exception == exception_of(Float::overflow) || exception == exception_of(Float::underflow);
    double x = 1.0, y = 0.0;
    if (exception == exception_of(Float::overflow)) x = y = DBL_MAX;
    if (exception == exception_of(Float::underflow)) x = y = DBL_MIN;
    if (exception == exception_of(Float::invalid)) x = 0.0;
    // Unknown to the compiler, so that the operation is made here.
    volatile double a = x, b = y;
    volatile double result = product ? a * b : a / b;
    (void)result;
#if defined(__i386__)
    // The x87 computes in a wider range, so that an overflow or an underflow
    // comes only as the result is stored, and it traps at its next
    // instruction: here, not somewhere after the return.
    __asm__ volatile("fwait");
#endif
}

// Each frame hands its own to the next, so that none can be folded away.
std::size_t fault_recurse(std::size_t depth, volatile char *caller) {
    volatile char frame[256];
    frame[0] = caller[0];
    if (depth == 0) return 0;
    const std::size_t below = fault_recurse(depth - 1, frame);
    frame[1] = static_cast<char>(below);
    return below + static_cast<std::size_t>(frame[1]);
}

void fault_trap() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#elif defined(__aarch64__)
    __asm__ volatile("brk #0");
#elif defined(__arm__) && defined(__thumb__)
    // The breakpoint Linux sets itself on ARM: the architecture's BKPT is a
    // debug event that the kernel need not pass on as SIGTRAP.
    __asm__ volatile(".inst.n 0xde01");
#elif defined(__arm__)
    __asm__ volatile(".inst 0xe7f001f0");
#else
#error "no breakpoint instruction for this CPU"
#endif
}

void fault_ill() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("ud2");
#elif defined(__aarch64__)
    __asm__ volatile("udf #0");
#elif defined(__arm__) && defined(__thumb__)
    // UDF #0; Linux takes some other UDF patterns for breakpoints.
    __asm__ volatile(".inst.n 0xde00");
#elif defined(__arm__)
    __asm__ volatile(".inst 0xe7f000f0");
#else
#error "no illegal instruction for this CPU"
#endif
}

#if defined(_WIN32)

void fault_bounds() {
#if defined(__i386__)
    static const std::int32_t limits[2] = {0, 1};
    volatile std::int32_t index = 2;
    __asm__ volatile("bound %0, %1" : : "r"(index), "m"(limits));
#else
    fault_raise(EXCEPTION_ARRAY_BOUNDS_EXCEEDED);
#endif
}

void fault_intovf() {
#if defined(__i386__)
    volatile std::int32_t largest = INT_MAX;
    std::int32_t value = largest;
    __asm__ volatile("addl $1, %0\n\tinto" : "+r"(value));
#else
    fault_raise(EXCEPTION_INT_OVERFLOW);
#endif
}

void fault_raise(unsigned long code) { RaiseException(static_cast<DWORD>(code), 0, 0, nullptr); }

#else

void fault_bus() {
    // A shared mapping of an empty file: its first page lies past the end.
    const int fd = memfd_create("tambro-fault-bus", MFD_CLOEXEC);
    void *page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) return;
    const volatile char *byte = static_cast<const volatile char *>(page);
    (void)*byte;
}

#endif
