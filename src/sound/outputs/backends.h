// The backends open_default() chooses from, each in a file of its own.
// Each returns nullptr when its output does not answer.
#ifndef TAMBRO_SOUND_OUTPUT_BACKENDS_H
#define TAMBRO_SOUND_OUTPUT_BACKENDS_H

#include <memory>

#include "outputs/output.h"

namespace tambro {

// The sound server (PulseAudio's protocol, PipeWire's too): pulse.cpp.
// Starts the output's thread: throws std::system_error when it cannot.
// Answers an output also when the server took the connection but did not
// answer in time: it hangs, and is waited for like a lost one.
std::unique_ptr<Output> open_pulse();

// ALSA through libout123, the fallback: alsa.cpp.
std::unique_ptr<Output> open_alsa();

// Windows: WASAPI in shared mode, event-driven: wasapi.cpp.
std::unique_ptr<Output> open_wasapi();

}  // namespace tambro

#endif
