// Real faults for the tests of the program's fault report, shared by the
// recording double (tests/double/) and the test builds of the library that
// fault on their own threads (tests/thread_fault/). Each is
// the CPU's own trap, raised by an instruction in a function of its own, so
// that a test can find the place of a report and name the function it asked
// for: addr2line on POSIX, the exports on Windows.
//
// Kinds:
//     segv    read through a bad pointer (SIGSEGV, an access violation)
//     bus     read a page past the end of a file (SIGBUS; POSIX)
//     intdiv  integer division by zero (FPE_INTDIV)
//     fltdiv, fltovf, fltund, fltinv
//             a floating-point trap for division by zero, overflow,
//             underflow or an invalid operation
//     stack   unbounded recursion, into the stack's guard
//     trap    a breakpoint instruction (SIGTRAP)
//     ill     an illegal instruction (SIGILL)
//     abort   abort() (SIGABRT; POSIX)
//     bounds, intovf
//             an array bound exceeded, an integer overflow (Windows): the
//             instructions on 32-bit x86, RaiseException with their codes
//             on x86-64, which has neither
//     other   RaiseException with 0xE0001234 (Windows)
//
// ARM has no trap for an integer division by zero (AArch64 gives 0; on
// 32-bit ARM libgcc's division raises SIGFPE itself, from inside libc), and
// its floating-point traps are optional and absent from most cores: there
// those kinds raise nothing and return.
#ifndef TAMBRO_TESTS_FAULTS_FAULTS_H
#define TAMBRO_TESTS_FAULTS_FAULTS_H

#include <cstddef>
#include <string_view>

#if defined(_WIN32)
#define TAMBRO_FAULT_FUNCTION extern "C" __declspec(dllexport) __attribute__((noinline))
#else
#define TAMBRO_FAULT_FUNCTION extern "C" __attribute__((noinline))
#endif

namespace faults {

// Raises the fault `kind` names on the calling thread. Returns when the
// kind is unknown here or this CPU cannot raise it.
void raise(std::string_view kind) noexcept;

}  // namespace faults

// The faults, by the names the tests look for.
TAMBRO_FAULT_FUNCTION void fault_segv();
TAMBRO_FAULT_FUNCTION void fault_intdiv();
TAMBRO_FAULT_FUNCTION void fault_float(unsigned exception);
TAMBRO_FAULT_FUNCTION std::size_t fault_recurse(std::size_t depth, volatile char *caller);
TAMBRO_FAULT_FUNCTION void fault_trap();
TAMBRO_FAULT_FUNCTION void fault_ill();
#if defined(_WIN32)
TAMBRO_FAULT_FUNCTION void fault_bounds();
TAMBRO_FAULT_FUNCTION void fault_intovf();
TAMBRO_FAULT_FUNCTION void fault_raise(unsigned long code);
#else
TAMBRO_FAULT_FUNCTION void fault_bus();
#endif

#endif
