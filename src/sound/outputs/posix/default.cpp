// Output::open_default() on POSIX: the sound server, or ALSA without one.
#include "outputs/backends.h"
#include "thread.h"

namespace tambro {

std::unique_ptr<Output> Output::open_default() {
    // A backend's libraries may start client threads of their own while
    // opening; they must not take the program's signals either.
    const AsyncSignalsBlocked blocked;
    if (std::unique_ptr<Output> server = open_pulse()) return server;
    return open_alsa();
}

}  // namespace tambro
