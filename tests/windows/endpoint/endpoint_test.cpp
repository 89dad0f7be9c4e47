// The Windows output's recovery paths, against a test build of tambro.dll
// whose endpoints are the test's own (fake_endpoint.h): a stream
// invalidated, an engine gone silent, a new default, an endpoint that will
// not open, a call that does not return. Each case runs in a process of its
// own, so that one whose output thread a call holds ends as a program does.
//
//   endpoint_test.exe DLL SOUND                 every case, each in a new process
//   endpoint_test.exe DLL SOUND keys            the figures of a key in each state
//   endpoint_test.exe DLL SOUND tests|keys N    case N of the set, here
//
// SOUND is the sweep fixture: no two places in it sound alike, so the
// frames that a new stream starts with tell where the sound went on. The
// cases print their timings as figures (bench/windows collects them); the
// checks hold them to bounds several times what they promise.
#include <windows.h>

#include <audioclient.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../clock.h"
#include "../driver/check.h"
#include "fake_endpoint.h"
#include "tambro.h"

namespace {

using driver::run_case;

using windows_test::now_us;

// The library's calls and the fake's, from the loaded test build.
struct Library {
    HMODULE module = nullptr;
    decltype(&TAMBRO_Init) init = nullptr;
    decltype(&TAMBRO_Sample_LoadFile) load = nullptr;
    decltype(&TAMBRO_Sample_Play) play = nullptr;
    decltype(&TAMBRO_Free) free = nullptr;
    FakeFail fail = nullptr;
    FakeFailStreams fail_streams = nullptr;
    FakeBlock block = nullptr;
    FakeSilence silence = nullptr;
    FakeChangeDefault change_default = nullptr;
    FakeCalls calls = nullptr;
    FakeStreams streams = nullptr;
    FakeWritten written = nullptr;
    FakeObjects objects = nullptr;
};

Library lib;
std::wstring dll_path;
std::string sound_path;

template <class Function>
void find(Function &function, const char *name) {
    const FARPROC found = GetProcAddress(lib.module, name);
    if (found == nullptr) throw std::runtime_error(std::string("the test build exports no ") + name);
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

void load_library() {
    lib.module = LoadLibraryW(dll_path.c_str());
    if (lib.module == nullptr) throw std::runtime_error("cannot load the test build of tambro.dll");
    find(lib.init, "TAMBRO_Init");
    find(lib.load, "TAMBRO_Sample_LoadFile");
    find(lib.play, "TAMBRO_Sample_Play");
    find(lib.free, "TAMBRO_Free");
    find(lib.fail, "fake_fail");
    find(lib.fail_streams, "fake_fail_streams");
    find(lib.block, "fake_block");
    find(lib.silence, "fake_silence");
    find(lib.change_default, "fake_change_default");
    find(lib.calls, "fake_calls");
    find(lib.streams, "fake_streams");
    find(lib.written, "fake_written");
    find(lib.objects, "fake_objects");
}

void figure(const std::string &name, double value, const char *unit) {
    std::printf("figure endpoint.%s %.1f %s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

double ms(long long us) { return static_cast<double>(us) / 1000; }

std::vector<FakeStream> streams() {
    std::vector<FakeStream> all(64);
    const int count = lib.streams(all.data(), static_cast<int>(all.size()));
    all.resize(static_cast<std::size_t>(std::min<int>(count, 64)));
    return all;
}

std::vector<long long> calls(const char *call) {
    std::vector<long long> times(64);
    const int count = lib.calls(call, times.data(), static_cast<int>(times.size()));
    times.resize(static_cast<std::size_t>(std::min<int>(count, 64)));
    return times;
}

bool wait_for(const std::function<bool()> &ready, int ms) {
    const long long deadline = now_us() + ms * 1000LL;
    while (now_us() < deadline) {
        if (ready()) return true;
        Sleep(5);
    }
    return ready();
}

// Stream `index` exists and the engine has taken `seconds` of sound from it.
bool heard(std::size_t index, double seconds) {
    const std::vector<FakeStream> all = streams();
    return all.size() > index && static_cast<double>(all[index].heard) >= seconds * all[index].rate;
}

double cpu_seconds() {
    FILETIME created{}, ended{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    const auto ticks = [](FILETIME t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

// One Init to Free, its Play and Free calls timed.
class Session {
public:
    explicit Session(std::string key) : key_(std::move(key)) {}

    ~Session() {
        figure(key_ + ".longest_play", ms(longest_play_), "ms");
        if (freed_) figure(key_ + ".free", ms(free_), "ms");
    }

    // Init, within a second even for an endpoint that does not answer.
    void init() {
        std::int32_t result = 0;
        const long long took = timed([&] { result = lib.init(0); });
        CHECK(result == TAMBRO_OK, "TAMBRO_Init answered " + std::to_string(result));
        CHECK(took < 1'000'000, "TAMBRO_Init took " + std::to_string(ms(took)) + " ms");
        figure(key_ + ".init", ms(took), "ms");
    }

    // The sweep from its start, looping; Play within a second, whatever the
    // output's thread is doing.
    void play() {
        if (sample_ == 0) sample_ = lib.load(sound_path.c_str(), 1, 0);
        std::int32_t result = 0;
        const long long took = timed([&] { result = lib.play(sample_, 0, 0, 1); });
        CHECK(result == TAMBRO_OK, "TAMBRO_Sample_Play answered " + std::to_string(result));
        CHECK(took < 1'000'000, "TAMBRO_Sample_Play took " + std::to_string(ms(took)) + " ms");
        longest_play_ = std::max(longest_play_, took);
    }

    void free() {
        std::int32_t result = 0;
        free_ = timed([&] { result = lib.free(); });
        freed_ = true;
        CHECK(result == TAMBRO_OK, "TAMBRO_Free answered " + std::to_string(result));
        CHECK(free_ < 1'000'000, "TAMBRO_Free took " + std::to_string(ms(free_)) + " ms");
    }

private:
    static long long timed(const std::function<void()> &call) {
        const long long start = now_us();
        call();
        return now_us() - start;
    }

    const std::string key_;
    std::int32_t sample_ = 0;
    long long longest_play_ = 0;
    long long free_ = 0;
    bool freed_ = false;
};

// Where the sound that stream `after` was given starts, in frames of what
// stream `before` was given: its frames from a little way in (past a
// seeking decoder's warm-up) found there by their least squared difference.
// Nothing when `before` never had them.
std::optional<long long> went_on_at(std::size_t before, std::size_t after) {
    constexpr std::size_t skip = 1024;
    constexpr std::size_t window = 512;
    const std::vector<FakeStream> all = streams();
    const auto channels = static_cast<std::size_t>(all[before].channels);
    std::vector<std::int16_t> given(static_cast<std::size_t>(all[before].written) * channels);
    lib.written(static_cast<int>(before), 0, given.data(), static_cast<std::size_t>(all[before].written));
    std::vector<std::int16_t> probe(window * channels);
    if (lib.written(static_cast<int>(after), skip, probe.data(), window) < window) return std::nullopt;
    double energy = 0;
    for (const std::int16_t v : probe) energy += static_cast<double>(v) * v;
    const std::size_t frames = given.size() / channels;
    const std::size_t first =
        all[before].heard > static_cast<std::uint64_t>(all[before].rate)
            ? static_cast<std::size_t>(all[before].heard) - static_cast<std::size_t>(all[before].rate)
            : 0;
    double best = std::numeric_limits<double>::max();
    std::size_t at = 0;
    for (std::size_t offset = first; offset + window <= frames; ++offset) {
        double difference = 0;
        for (std::size_t i = 0; i < window * channels && difference < best; ++i) {
            const double d = static_cast<double>(given[offset * channels + i]) - probe[i];
            difference += d * d;
        }
        if (difference < best) {
            best = difference;
            at = offset;
        }
    }
    if (best > energy * 0.01) return std::nullopt;
    return static_cast<long long>(at) - static_cast<long long>(skip);
}

// The sound went on where stream `before` was last heard, within 20 ms.
void check_place(const std::string &key, std::size_t before, std::size_t after) {
    const std::vector<FakeStream> all = streams();
    const std::optional<long long> place = went_on_at(before, after);
    const double rate = static_cast<double>(all[before].rate);
    const double heard_s = static_cast<double>(all[before].heard) / rate;
    CHECK(place.has_value(), "the new stream's sound is nothing the old one was given: it went on past the " +
                                 std::to_string(static_cast<double>(all[before].written) / rate - heard_s) +
                                 " s that the engine held unheard");
    if (!place) return;
    const double error_ms = (static_cast<double>(*place) / rate - heard_s) * 1000;
    CHECK(std::abs(error_ms) <= 20, "went on " + std::to_string(error_ms) + " ms from where it was last heard (" +
                                        std::to_string(heard_s) + " s in)");
    figure(key + ".position_error", error_ms, "ms");
}

// A stream is lost under the sound, or moved, and the sound goes on from
// where it was heard, on a new stream within half a second.
struct Loss {
    const char *name;
    const char *key;
    std::function<void()> before_play;  // or nothing
    std::function<void()> cause;        // while the first stream plays; or nothing
    int back_within_ms = 500;           // from the loss to sound
    int not_before_ms = 0;              // from the cause to the new stream
};

void lost_and_back(const Loss &loss) {
    Session session(loss.key);
    if (loss.before_play) loss.before_play();
    session.init();
    session.play();
    CHECK(wait_for([] { return heard(0, 0.5); }, 3000), "the first stream did not play");
    const long long caused = now_us();
    if (loss.cause) loss.cause();
    const double cpu = cpu_seconds();
    CHECK(wait_for([] { return heard(1, 0.3); }, 3000), "no second stream played");
    const double cpu_after = cpu_seconds();
    const long long waited = now_us() - caused;
    const std::vector<FakeStream> all = streams();
    if (all.size() < 2) return;
    const FakeStream &old = all[0], &now = all[1];
    const long long lost = old.lost_us != 0 ? old.lost_us : caused;
    const long long back = now.first_heard_us - lost;
    CHECK(back < loss.back_within_ms * 1000LL,
          "the sound came back " + std::to_string(ms(back)) + " ms after the loss");
    CHECK(now.initialized_us - caused >= loss.not_before_ms * 1000LL,
          "a new stream " + std::to_string(ms(now.initialized_us - caused)) + " ms after the cause");
    CHECK(old.released_us != 0 && old.released_us <= now.first_heard_us, "the old stream still played");
    check_place(loss.key, 0, 1);
    figure(std::string(loss.key) + ".loss_to_sound", ms(back), "ms");
    figure(std::string(loss.key) + ".answer_to_sound", ms(now.first_heard_us - now.initialized_us), "ms");
    figure(std::string(loss.key) + ".cpu_until_back", 100 * (cpu_after - cpu) / (static_cast<double>(waited) / 1e6),
           "%");
    session.free();
}

const Loss losses[] = {
    {"invalidated at GetCurrentPadding: back within 0.5 s, where it was heard", "invalidated_padding", nullptr,
     [] { lib.fail("GetCurrentPadding", 1, AUDCLNT_E_DEVICE_INVALIDATED); }},
    {"invalidated at GetBuffer: back within 0.5 s, where it was heard", "invalidated_get_buffer", nullptr,
     [] { lib.fail("GetBuffer", 1, AUDCLNT_E_DEVICE_INVALIDATED); }},
    {"invalidated at ReleaseBuffer, what was rendered never queued: back where it was heard",
     "invalidated_release_buffer", nullptr, [] { lib.fail("ReleaseBuffer", 1, AUDCLNT_E_DEVICE_INVALIDATED); }},
    {"invalidated by the engine between two periods: back within 0.5 s, where it was heard", "invalidated_engine",
     [] { lib.fail_streams(80, 1); }, nullptr},
    {"the engine falls silent: reopened after its bound, where it was heard", "silent_engine", nullptr,
     [] { lib.silence(); }, 1000, 400},
    {"a new default output: the sound moves there, where it was heard", "default_changed", nullptr,
     [] { lib.change_default(); }},
};

// An endpoint that fails as it opens, again and again: tried on the
// backoff, never sooner than its floor after the last try, nor later than
// its ceiling allows.
struct Retry {
    const char *name;
    const char *key;
    std::function<void()> failing;
    std::size_t tries;  // Initialize calls until one stream plays on
};

void retried(const Retry &retry) {
    Session session(retry.key);
    retry.failing();
    session.init();
    const double cpu = cpu_seconds();
    const long long played = now_us();
    session.play();
    CHECK(wait_for(
              [&] {
                  return heard(streams().empty() ? 0 : streams().size() - 1, 0.3) &&
                         calls("Initialize").size() >= retry.tries;
              },
              5000),
          "no stream played on");
    const double cpu_after = cpu_seconds();
    const std::vector<long long> tries = calls("Initialize");
    CHECK(tries.size() == retry.tries, "Initialize was called " + std::to_string(tries.size()) + " times");
    for (std::size_t i = 1; i < tries.size(); ++i) {
        const long long gap = tries[i] - tries[i - 1];
        // The floor is 100 ms, less the timer's grain; the ceiling 250 ms.
        CHECK(gap >= 90'000,
              "try " + std::to_string(i + 1) + " came " + std::to_string(ms(gap)) + " ms after the one before");
        CHECK(gap < 500'000,
              "try " + std::to_string(i + 1) + " came " + std::to_string(ms(gap)) + " ms after the one before");
    }
    const std::vector<FakeStream> all = streams();
    if (!all.empty()) {
        figure(std::string(retry.key) + ".play_to_sound", ms(all.back().first_heard_us - played), "ms");
        figure(std::string(retry.key) + ".answer_to_sound", ms(all.back().first_heard_us - all.back().initialized_us),
               "ms");
        figure(std::string(retry.key) + ".cpu_while_waiting",
               100 * (cpu_after - cpu) / (static_cast<double>(all.back().first_heard_us - played) / 1e6), "%");
    }
    session.free();
}

const Retry retries[] = {
    {"Initialize fails 4 times: tried again on the backoff", "initialize_fails",
     [] { lib.fail("Initialize", 4, AUDCLNT_E_ENDPOINT_CREATE_FAILED); }, 5},
    {"each new stream invalidated once it has played a period, 4 times: never reopened sooner than the floor",
     "fails_after_a_period", [] { lib.fail_streams(2, 4); }, 5},
};

// A device call that does not return: Play and Free return at once all the
// same, and the process ends normally, with the thread still held or once
// it has let go of everything by itself.
struct Held {
    const char *name;
    const char *key;
    const char *call;
    enum class When { new_sound, reopen, init } when;
    bool released;  // the call returns after Free (at Init: after Play, and the sound starts)
};

void held(const Held &held) {
    Session session(held.key);
    const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (held.when == Held::When::init) {
        lib.block(held.call, release);
        session.init();
        session.play();
        if (held.released) {
            SetEvent(release);
            CHECK(wait_for([] { return heard(0, 0.3); }, 2000), "no sound once the endpoint answered");
        }
    } else {
        session.init();
        session.play();
        CHECK(wait_for([] { return heard(0, 0.3); }, 3000), "the first stream did not play");
        const std::size_t before = calls(held.call).size();
        lib.block(held.call, release);
        if (held.when == Held::When::new_sound) {
            session.play();
        } else {
            lib.fail("GetCurrentPadding", 1, AUDCLNT_E_DEVICE_INVALIDATED);
        }
        CHECK(wait_for([&] { return calls(held.call).size() > before; }, 2000), std::string(held.call) + " not called");
        session.play();  // while the call holds the thread
        const double cpu = cpu_seconds();
        Sleep(300);
        figure(std::string(held.key) + ".cpu_while_held", 100 * (cpu_seconds() - cpu) / 0.3, "%");
    }
    session.free();
    if (held.released && held.when != Held::When::init) {
        SetEvent(release);
        CHECK(wait_for([] { return lib.objects() == 0; }, 3000),
              "the thread did not let go of its endpoint once the call returned");
    }
}

const Held helds[] = {
    {"Stop does not return as a new sound starts, until after Free: the thread ends by itself", "held_stop", "Stop",
     Held::When::new_sound, true},
    {"Reset never returns: Play and Free return, the process ends", "held_reset", "Reset", Held::When::new_sound,
     false},
    {"Initialize does not return as a lost stream opens again, until after Free", "held_initialize", "Initialize",
     Held::When::reopen, true},
    {"Activate does not answer Init: Init returns, and the sound starts once it answers", "held_activate", "Activate",
     Held::When::init, true},
    {"the default endpoint never answers Init: Init, Play and Free return, the process ends", "held_default",
     "GetDefaultAudioEndpoint", Held::When::init, false},
};

struct Case {
    std::string name;
    std::function<void()> body;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Loss &loss : losses) all.push_back({loss.name, [&loss] { lost_and_back(loss); }});
    for (const Retry &retry : retries) all.push_back({retry.name, [&retry] { retried(retry); }});
    for (const Held &item : helds) all.push_back({item.name, [&item] { held(item); }});
    all.push_back({"no default endpoint: Init answers TAMBRO_ERR_DEVICE", [] {
                       lib.fail("GetDefaultAudioEndpoint", 1, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
                       CHECK(lib.init(0) == TAMBRO_ERR_DEVICE, "Init did not say so");
                       CHECK(lib.free() == TAMBRO_ERR_STATE, "Free after a failed Init");
                   }});
    all.push_back({"unloaded while the thread waits for the endpoint: the code stays until the thread ends", [] {
                       const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                       lib.block("GetDefaultAudioEndpoint", release);
                       {
                           Session session("unloaded");
                           session.init();
                           session.play();
                           session.free();
                       }
                       FreeLibrary(lib.module);
                       CHECK(GetModuleHandleW(dll_path.c_str()) != nullptr,
                             "the library was unloaded under its thread");
                       SetEvent(release);
                       CHECK(wait_for([] { return GetModuleHandleW(dll_path.c_str()) == nullptr; }, 3000),
                             "the thread did not let the library go as it ended");
                   }});
    return all;
}

// For the figures alone (bench/windows): how long Free takes, as a key
// ends the demo, in each state a recovery path leaves the output in.
struct During {
    const char *name;
    const char *key;
    std::function<void(Session &)> into;  // from a playing sound, into the state
};

const During durings[] = {
    {"a key while a lost stream waits for its retry", "invalidated",
     [](Session &) {
         lib.fail("GetCurrentPadding", 1, AUDCLNT_E_DEVICE_INVALIDATED);
         wait_for([] { return streams()[0].lost_us != 0; }, 1000);
         Sleep(30);
     }},
    {"a key while the engine is silent, within its bound", "silent_engine",
     [](Session &) {
         lib.silence();
         Sleep(200);
     }},
    {"a key between two tries of an endpoint that fails to open", "initialize_fails",
     [](Session &) {
         lib.fail("Initialize", 100, AUDCLNT_E_ENDPOINT_CREATE_FAILED);
         lib.fail("GetCurrentPadding", 1, AUDCLNT_E_DEVICE_INVALIDATED);
         Sleep(400);
     }},
    {"a key while Stop does not return", "held_stop",
     [](Session &session) {
         lib.block("Stop", CreateEventW(nullptr, TRUE, FALSE, nullptr));
         session.play();
         Sleep(100);
     }},
};

std::vector<Case> key_cases() {
    std::vector<Case> all;
    for (const During &during : durings) {
        all.push_back({during.name, [&during] {
                           Session session(std::string("key_during.") + during.key);
                           session.init();
                           session.play();
                           wait_for([] { return heard(0, 0.3); }, 3000);
                           during.into(session);
                           session.free();
                       }});
    }
    all.push_back({"a key while Init's endpoint has not answered", [] {
                       lib.block("Activate", CreateEventW(nullptr, TRUE, FALSE, nullptr));
                       Session session("key_during.held_activate");
                       session.init();
                       session.play();
                       Sleep(100);
                       session.free();
                   }});
    return all;
}

// Every case of `set` in a process of its own, which must end by itself,
// with 0.
int run_all(const std::vector<Case> &all, const std::wstring &set) {
    int failed = 0;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring sound(sound_path.begin(), sound_path.end());
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::wstring command = L"\"" + std::wstring(self) + L"\" \"" + dll_path + L"\" \"" + sound + L"\" " + set +
                               L" " + std::to_wstring(i);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
            std::printf("FAIL %s: cannot start its process\n", all[i].name.c_str());
            ++failed;
            continue;
        }
        CloseHandle(info.hThread);
        const bool ended = WaitForSingleObject(info.hProcess, 30'000) == WAIT_OBJECT_0;
        DWORD code = 0;
        if (!ended) TerminateProcess(info.hProcess, 99);
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        if (!ended || code != 0) {
            std::printf("FAIL %s: %s\n", all[i].name.c_str(),
                        ended ? ("its process ended with " + std::to_string(code)).c_str()
                              : "its process did not end within 30 s");
            ++failed;
        }
        std::fflush(stdout);
    }
    return failed == 0 ? 0 : 1;
}

// Unix paths (from CMake, under Wine) are taken as Wine's Z: drive.
std::wstring native(std::wstring path) {
    if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: endpoint_test.exe DLL SOUND [tests|keys [NUMBER]]\n");
        return 2;
    }
    dll_path = native(argv[1]);
    const std::wstring sound = native(argv[2]);
    sound_path.assign(sound.begin(), sound.end());  // the fixtures' paths are ASCII
    const std::wstring set = argc > 3 ? argv[3] : L"tests";
    const std::vector<Case> all = set == L"keys" ? key_cases() : cases();
    if (argc < 5) return run_all(all, set);
    const auto index = static_cast<std::size_t>(std::wcstoul(argv[4], nullptr, 10));
    if (index >= all.size()) return 2;
    run_case(all[index].name, [&] {
        load_library();
        all[index].body();
    });
    return driver::failures() == 0 ? 0 : 1;
}
