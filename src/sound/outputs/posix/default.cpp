// Output::open_default() on POSIX: a PipeWire daemon in its own protocol,
// else a server of the PulseAudio protocol (which PipeWire speaks too, at a
// cost of its own in translation), else ALSA. A server named in
// PULSE_SERVER is the one the user wants: it goes first then.
#include <cstdlib>

#include "outputs/backends.h"
#include "thread.h"

namespace tambro {

std::unique_ptr<Output> Output::open_default() {
    // A backend's libraries may start client threads of their own while
    // opening; they must not take the program's signals either.
    const AsyncSignalsBlocked blocked;
    const char *named = std::getenv("PULSE_SERVER");
    const bool pulse_named = named != nullptr && *named != '\0';
    if (pulse_named) {
        if (std::unique_ptr<Output> server = open_pulse()) return server;
    }
    if (std::unique_ptr<Output> daemon = open_pipewire()) return daemon;
    if (!pulse_named) {
        if (std::unique_ptr<Output> server = open_pulse()) return server;
    }
    return open_alsa();
}

}  // namespace tambro
