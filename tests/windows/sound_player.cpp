// Plays one file through the real tambro.dll for a while, marking each step
// on standard output ("mark NAME"), so that tambro-listen --marks can time
// what the sound server hears against it.
//
//   sound_player.exe FILE LOOP MILLISECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tambro.h"

namespace {

void mark(const char* name, long value) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "mark %s %ld\n", name, value);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    mark("init", TAMBRO_Init(0));
    const int32_t sample = TAMBRO_Sample_LoadFile(argv[1], 1, 0);
    mark("load", sample);
    mark("play", TAMBRO_Sample_Play(sample, 0, 0, std::atoi(argv[2])));
    Sleep(static_cast<DWORD>(std::atol(argv[3])));
    const int32_t freed = TAMBRO_Free();
    // "free" alone, so that the listener times the silence after it.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "mark free\n", 10, &written, nullptr);
    mark("freed", freed);
    return 0;
}
