// What the thread-fault seam needs of its system, declared once and realised
// in posix.cpp and windows.cpp; the rest of the seam (thread_fault.cpp) is
// the same on both.
#ifndef TAMBRO_TESTS_THREAD_FAULT_PLATFORM_H
#define TAMBRO_TESTS_THREAD_FAULT_PLATFORM_H

namespace thread_fault {

// Returns at once; `delay_ms` later the calling thread, wherever it is in
// its own work then, runs fault_now() on its own stack, on top of what it was
// doing, as a fault there would.
void interrupt_later(long delay_ms) noexcept;

// What the thread runs then, in thread_fault.cpp: the fault asked for.
void fault_now() noexcept;

}  // namespace thread_fault

#endif
