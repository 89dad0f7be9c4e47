// Plays a file through SDL2_mixer the way a game plays its music, for the
// benchmarks to set beside tambro_play: the same arguments' meaning and the
// same call times on CLOCK_MONOTONIC ("free" is Mix_HaltMusic, "freed" the
// return of SDL_Quit after it).
//   mixer_play FILE CHUNK_FRAMES SECONDS
#include <SDL.h>
#include <SDL_mixer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "monotonic_clock.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mixer_play FILE CHUNK_FRAMES SECONDS\n");
        return 2;
    }
    if (SDL_Init(SDL_INIT_AUDIO) != 0) return 1;
    Mix_Init(MIX_INIT_MP3);
    if (Mix_OpenAudio(44100, MIX_DEFAULT_FORMAT, 2, std::atoi(argv[2])) != 0) {
        std::fprintf(stderr, "mixer_play: %s\n", Mix_GetError());
        return 1;
    }
    const double load_at = now();
    Mix_Music *music = Mix_LoadMUS(argv[1]);
    const double play_at = now();
    if (music == nullptr || Mix_PlayMusic(music, -1) != 0) {
        std::fprintf(stderr, "mixer_play: %s\n", Mix_GetError());
        return 1;
    }
    const double played_at = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    const double free_at = now();
    Mix_HaltMusic();
    Mix_FreeMusic(music);
    Mix_CloseAudio();
    Mix_Quit();
    SDL_Quit();
    const double freed_at = now();
    std::printf("load %.9f\nplay %.9f\nplayed %.9f\nfree %.9f\nfreed %.9f\n", load_at, play_at, played_at, free_at,
                freed_at);
    return 0;
}
