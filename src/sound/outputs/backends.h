// The backends open_default() chooses from, each in a file of its own.
// Each returns nullptr when its output does not answer.
#ifndef TAMBRO_SOUND_OUTPUTS_BACKENDS_H
#define TAMBRO_SOUND_OUTPUTS_BACKENDS_H

#include <memory>

#include "outputs/output.h"

namespace tambro {

// The sound server (PulseAudio's protocol, PipeWire's too): pulse.cpp.
// Starts the output's thread: throws std::system_error when it cannot.
// Answers an output as soon as a server has taken the connection, whether
// it answers or hangs: one that hangs is waited for like a lost one.
std::unique_ptr<Output> open_pulse();

// PipeWire's own protocol: pipewire.cpp. None when no daemon takes a
// connection at its socket, at once and without setting libpipewire up.
// Starts the output's thread: throws std::system_error when it cannot.
// A daemon that took the connection and hangs is waited for.
std::unique_ptr<Output> open_pipewire();

// ALSA's default device through alsa-lib, the fallback: alsa.cpp. None
// when that device is the sound server's own plugin, as on a desktop.
std::unique_ptr<Output> open_alsa();

// Windows: WASAPI in shared mode, event-driven: wasapi.cpp.
// Starts the output's thread: throws std::system_error when it cannot.
std::unique_ptr<Output> open_wasapi();

}  // namespace tambro

#endif
