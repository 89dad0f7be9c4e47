// The output on Windows: WASAPI in shared mode, event-driven. The engine
// signals an event each time it has taken a period from the buffer, and
// only then is the Source asked for exactly as many frames as there is room
// for, straight into the engine's buffer: the thread waits on the event and
// never spins. player.h runs the states; the Endpoint
// (windows/endpoint.h) is the device's part.
//
// A sound that plays keeps playing whatever the system does under it. When
// the stream fails (the device invalidated or unplugged, the engine gone
// quiet) the source goes back by what the engine held unheard, and the
// stream is opened again on the default endpoint of then, on the backoff
// until one answers; when the user picks another default output the sound
// moves there.
//
// Every COM call happens on the output's own thread, which enters the
// multithreaded apartment for itself: the COM state of the program's
// threads is never touched, and the Output is only the caller's side
// (threaded_output.h). Init waits a short while for the thread's first
// answer; an endpoint that has not answered by then is waited for as one
// that went away, by the output's own thread.
#include <windows.h>

#include <avrt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "outputs/backends.h"
#include "outputs/player.h"
#include "outputs/threaded_output.h"
#include "outputs/windows/bell.h"
#include "outputs/windows/endpoint.h"

namespace tambro {
namespace {

using Clock = PlayerClock;
using WasapiLink = Link<Bell>;

// How long Init waits for the thread's first answer. Under Wine the
// default endpoint answers within 20 ms, its driver's first connection to
// the sound server included, and "there is none" as fast, on two busy
// cores too: five times that. An endpoint that hangs costs the caller no
// more than this (the demo's first line comes 0.3 s after its start
// instead of 0.2, and 0.1 s after Play as always); the output's thread
// waits for it afterwards.
constexpr std::chrono::milliseconds answer_wait{100};

// The thread's first answer, which Init waits for: whether the default
// endpoint answered, or that it has not yet.
class FirstAnswer {
public:
    enum class Said { nothing, found, none };

    // The thread: gives its answer. False when Init had stopped waiting:
    // the output is out there then, whatever the answer.
    bool give(bool found) {
        const std::lock_guard lock(mutex_);
        if (gone_on_) return false;
        said_ = found ? Said::found : Said::none;
        changed_.notify_all();
        return true;
    }

    // Init: the answer given within `bound`; nothing when none was, and
    // then none is taken afterwards.
    Said wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, bound, [this] { return said_ != Said::nothing; });
        if (said_ == Said::nothing) gone_on_ = true;
        return said_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Said said_ = Said::nothing;
    bool gone_on_ = false;
};

DWORD wait_ms(std::optional<Clock::duration> timeout) {
    if (!timeout) return INFINITE;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
    return static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(ms, 60'000));
}

// The player's loop: the bell, the change of default and, while the stream
// wants more, the engine's period, waited on together.
void serve(WasapiLink &link, Endpoint &endpoint, Player<Endpoint> &player) {
    while (!player.quitting()) {
        HANDLE events[3];
        DWORD count = 0;
        events[count++] = link.bell.handle();
        const HANDLE moved = endpoint.default_changed();
        if (moved != nullptr) events[count++] = moved;
        if (player.wants_room()) events[count++] = endpoint.period();
        const DWORD woke = WaitForMultipleObjects(count, events, FALSE, wait_ms(player.timeout(Clock::now())));
        if (woke == WAIT_OBJECT_0) {
            player.on_command();
            continue;  // the wait set is the new state's
        }
        if (woke == WAIT_FAILED) {
            player.on_broken();
            break;
        }
        if (woke != WAIT_TIMEOUT) {
            const HANDLE which = events[woke - WAIT_OBJECT_0];
            if (which == moved) {
                player.on_moved();
            } else {
                player.on_room();
            }
        }
        player.on_timer();
    }
}

// The output's thread, from the first answer to the quit, or past the
// Output when a device call holds it. Init stops waiting for an endpoint
// that takes too long to answer, and then it is the output's to wait for.
void run(WasapiLink &link, FirstAnswer &answer) {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        Endpoint endpoint;
        const bool found = SUCCEEDED(com) && endpoint.probe();
        // Init that heard "none" says so, and no output exists.
        if (!answer.give(found) || found) {
            Player<Endpoint> player(link.commands, endpoint);
            if (FAILED(com)) {
                player.on_broken();  // no COM: silence until the quit
            } else {
                // The engine's own thread class: scheduled ahead of ordinary work.
                DWORD task_index = 0;
                const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
                serve(link, endpoint, player);
                if (task != nullptr) AvRevertMmThreadCharacteristics(task);
            }
        }
    }
    if (SUCCEEDED(com)) CoUninitialize();
}

}  // namespace

std::unique_ptr<Output> open_wasapi() {
    auto link = std::make_shared<WasapiLink>();
    if (link->bell.handle() == nullptr) return nullptr;
    auto answer = std::make_shared<FirstAnswer>();
    // Throws std::system_error when no thread can be started: Init's
    // TAMBRO_ERR_THREAD.
    OutputThread thread([link, answer] { run(*link, *answer); });
    if (answer->wait(answer_wait) == FirstAnswer::Said::none) {
        thread.end_within(thread_end_wait);  // it ends by itself
        return nullptr;
    }
    try {
        return std::make_unique<ThreadedOutput<Bell>>(link, std::move(thread));
    } catch (...) {
        link->send({OutputCommand::Kind::quit, {}, nullptr});
        thread.end_within(thread_end_wait);
        throw;
    }
}

}  // namespace tambro
