// tambro-demo: plays "enigma.mp3" and fills the console with a line until a
// key is pressed.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "console/console.h"
#include "tambro.h"

namespace {

// No directory part: the library finds the file in the working directory.
constexpr char music_file[] = "enigma.mp3";
constexpr std::string_view message = "TAMBRO ETO KRUTO!";
constexpr std::string_view line_end = "\r\n";
constexpr std::chrono::milliseconds pause_per_turn{100};

// The library's results are not tested: without sound the lines still
// appear and a key still ends the run normally.
void run_demo() {
    TAMBRO_Init(0);
    const std::int32_t sample = TAMBRO_Sample_LoadFile(music_file, 1, 0);
    [[maybe_unused]] const std::int32_t play_result = TAMBRO_Sample_Play(sample, 0, 0, 1);

    // The poll comes last, so at least one line is always written.
    do {
        console::pause(pause_per_turn);
        console::write_out(message);
        console::write_out(line_end);
    } while (!console::key_pressed());

    TAMBRO_Free();
}

}  // namespace

int main() {
    console::start();
    run_demo();
    console::finish();
    return 0;
}
