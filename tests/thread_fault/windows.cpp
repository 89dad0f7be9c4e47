// The thread-fault seam's Windows part. Windows has no signal to send a
// thread, so the timer thread does what a signal's delivery does: it
// suspends the library's thread, gives it a frame on its own stack, just
// below where it was, that starts fault_now(), and lets it go on. The
// thread runs the frame when it next runs its own code: in a wait, once the
// wait ends (a playing output's within a period), where a signal would cut
// the wait short.
//
// The frame keeps the interrupted place as its return address, so that the
// exception's dispatch unwinds from fault_now() into the thread's own frames
// and on to the handler at its base, which calls the process's
// unhandled-exception filter, as for a fault at that place.
#include "platform.h"

#include <cstdint>
#include <thread>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#if defined(__x86_64__)
// A return address with no unwind data, which the unwinder takes for a leaf
// function's: it pops the next return address, the interrupted place.
// Never run.
asm(".text\n"
    ".p2align 4\n"
    "thread_fault_leaf:\n"
    "\tint3\n");
extern "C" void thread_fault_leaf();
#endif

namespace thread_fault {

namespace {

// The room the frame takes below the stack pointer must be committed and
// no guard page, which only the thread itself may touch.
bool writable(std::uintptr_t address) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<void *>(address), &region, sizeof region) == 0) return false;
    return region.State == MEM_COMMIT && (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) == 0;
}

// Gives the suspended `thread` the frame; false when its stack pointer is
// where none fits, for now.
bool push_frame(HANDLE thread) {
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(thread, &context) == FALSE) return false;
    const auto fault = reinterpret_cast<std::uintptr_t>(&fault_now);
#if defined(__x86_64__)
    // As if the interrupted place had called fault_now(): its address the
    // return address, and at the call the stack aligned to 16 bytes, which
    // the leaf's return address restores where it was not.
    auto sp = static_cast<std::uintptr_t>(context.Rsp);
    const bool aligned = sp % 16 == 0;
    const std::uintptr_t low = sp - (aligned ? 8 : 16);
    if (!writable(low)) return false;
    *reinterpret_cast<DWORD64 *>(sp - 8) = context.Rip;
    if (!aligned) *reinterpret_cast<DWORD64 *>(sp - 16) = reinterpret_cast<std::uintptr_t>(&thread_fault_leaf);
    context.Rsp = low;
    context.Rip = fault;
#elif defined(__i386__)
    // 32-bit exceptions are dispatched along the thread's chain of handler
    // records, not by unwinding: the frame need only sit below them,
    // aligned for the call, with the interrupted place as its return address
    // for a debugger's sake.
    const std::uintptr_t low = (static_cast<std::uintptr_t>(context.Esp) & ~std::uintptr_t{15}) - 4;
    if (!writable(low)) return false;
    *reinterpret_cast<DWORD *>(low) = context.Eip;
    context.Esp = static_cast<DWORD>(low);
    context.Eip = static_cast<DWORD>(fault);
#else
#error "push_frame(): give the interrupted thread a frame that calls fault_now() on this CPU"
#endif
    return SetThreadContext(thread, &context) != FALSE;
}

}  // namespace

void interrupt_later(long delay_ms) noexcept {
    HANDLE target = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &target, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == FALSE) {
        return;
    }
    std::thread([target, delay_ms] {
        Sleep(static_cast<DWORD>(delay_ms));
        // Tried again a millisecond later while the frame does not fit.
        while (WaitForSingleObject(target, 0) == WAIT_TIMEOUT) {  // until the thread has ended
            if (SuspendThread(target) == static_cast<DWORD>(-1)) break;
            const bool pushed = push_frame(target);
            ResumeThread(target);
            if (pushed) break;
            Sleep(1);
        }
        CloseHandle(target);
    }).detach();
}

}  // namespace thread_fault
