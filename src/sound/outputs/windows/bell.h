// Bell: the event by which a caller wakes a Windows output's thread for a
// command (see hand_off.h); the thread waits on it with its stream's own
// events, so that a command is seen even while it waits there.
#ifndef TAMBRO_SOUND_OUTPUTS_WINDOWS_BELL_H
#define TAMBRO_SOUND_OUTPUTS_WINDOWS_BELL_H

#include <windows.h>

namespace tambro {

class Bell {
public:
    // Auto-reset: the wait that sees it ring clears it.
    Bell() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Bell() {
        if (event_ != nullptr) CloseHandle(event_);
    }
    Bell(const Bell &) = delete;
    Bell &operator=(const Bell &) = delete;

    // nullptr when no event could be had.
    HANDLE handle() const { return event_; }

    void ring() const noexcept { SetEvent(event_); }

private:
    const HANDLE event_;
};

}  // namespace tambro

#endif
