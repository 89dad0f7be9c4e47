// The four calls of the recording doubles of the library, shared by the
// POSIX one (tambro_double.cpp here) and the Windows one
// (tests/windows/tambro_double.cpp). Included once, at the end of a double's
// source, which defines first, in an unnamed namespace:
//
//   sample_handle            the handle TAMBRO_Sample_LoadFile returns
//   log_line(format, ...)    one line of the call log
//   sleep_ms(ms)             a plain sleep
//   sleep_ms_for(function)   what TAMBRO_DOUBLE_SLEEP gives that call
//   fault(kind)              the fault TAMBRO_DOUBLE_FAULT names
//   start_fault_thread()     a thread of the double's own that faults
#ifndef TAMBRO_TESTS_DOUBLE_RECORDED_CALLS_H
#define TAMBRO_TESTS_DOUBLE_RECORDED_CALLS_H

namespace {

// What every call does between its two log lines.
void act(std::string_view function) {
    sleep_ms(sleep_ms_for(function));
    const char* kind = env("TAMBRO_DOUBLE_FAULT");
    if (kind == nullptr) return;
    const char* where = env("TAMBRO_DOUBLE_FAULT_IN");
    if (function != (where != nullptr ? where : "TAMBRO_Sample_Play")) return;
    const std::string_view thread = env("TAMBRO_DOUBLE_FAULT_THREAD") != nullptr
                                        ? env("TAMBRO_DOUBLE_FAULT_THREAD")
                                        : "caller";
    if (thread == "own" || thread == "both") start_fault_thread();
    if (thread == "caller" || thread == "both") fault(kind);
}

}  // namespace

extern "C" {

int32_t TAMBRO_Init(int32_t device) {
    log_line("call TAMBRO_Init %d", device);
    act("TAMBRO_Init");
    log_line("return TAMBRO_Init 0");
    return 0;
}

int32_t TAMBRO_Sample_LoadFile(const char* name, int32_t streamed, int32_t flags) {
    if (name != nullptr) {
        log_line("call TAMBRO_Sample_LoadFile \"%s\" %d %d", name, streamed, flags);
    } else {
        log_line("call TAMBRO_Sample_LoadFile NULL %d %d", streamed, flags);
    }
    act("TAMBRO_Sample_LoadFile");
    log_line("return TAMBRO_Sample_LoadFile %d", sample_handle);
    return sample_handle;
}

int32_t TAMBRO_Sample_Play(int32_t sample, int32_t start_ms, int32_t gain_db, int32_t loop) {
    log_line("call TAMBRO_Sample_Play %d %d %d %d", sample, start_ms, gain_db, loop);
    act("TAMBRO_Sample_Play");
    log_line("return TAMBRO_Sample_Play 0");
    return 0;
}

int32_t TAMBRO_Free(void) {
    log_line("call TAMBRO_Free");
    act("TAMBRO_Free");
    log_line("return TAMBRO_Free 0");
    return 0;
}

}  // extern "C"

#endif
