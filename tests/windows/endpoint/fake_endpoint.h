// The test's hold on the endpoints of a test build of tambro.dll
// (fake_endpoint.cpp): the library's enumerator, devices, streams and render
// clients are the test's own there, and play to an engine of the test's own
// that takes a period every 10 ms from each started stream and signals it,
// keeping what it was given and what it took. The DLL exports these calls;
// endpoint_test.cpp finds them with GetProcAddress, so that it can also
// unload the library. Times are microseconds on the performance counter.
#ifndef TAMBRO_TESTS_WINDOWS_ENDPOINT_FAKE_ENDPOINT_H
#define TAMBRO_TESTS_WINDOWS_ENDPOINT_FAKE_ENDPOINT_H

#include <windows.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// One stream the library opened (an IAudioClient it initialised).
struct FakeStream {
    int device;  // the endpoint's number: 1, then one more for each new default
    long rate;   // as initialised
    int channels;
    long long initialized_us;  // when Initialize answered
    long long started_us;      // its first Start; 0 before
    long long lost_us;         // when it was invalidated; 0 while it was not
    long long released_us;     // when the library let it go; 0 while it holds it
    std::uint64_t written;     // frames the library gave it
    std::uint64_t heard;       // frames the engine took from it
    long long first_heard_us;  // when the engine first took some; 0 before
};

// The next `times` calls named `call` ("Initialize", "GetCurrentPadding",
// ...) answer `result` instead. AUDCLNT_E_DEVICE_INVALIDATED invalidates
// the stream the call was made on: each of its calls answers that from then
// on, and the engine takes nothing more from it.
typedef void (*FakeFail)(const char *call, int times, HRESULT result);
// Each of the next `times` streams started is invalidated by the engine
// after it has played `periods` periods; the engine signals it then, as it
// would for a period, so that its next call finds out.
typedef void (*FakeFailStreams)(int periods, int times);
// The next call named `call` waits until `until` is signalled (the fake
// keeps a handle of its own to it).
typedef void (*FakeBlock)(const char *call, HANDLE until);
// The engine stops: it takes nothing more from the streams there are now,
// and signals none of them again.
typedef void (*FakeSilence)();
// A new endpoint becomes the default, and everyone who registered for the
// news is told, from a thread of the fake's.
typedef void (*FakeChangeDefault)();
// How many calls named `call` were made, and when each began (up to `most`
// of them, into `times`).
typedef int (*FakeCalls)(const char *call, long long *times, int most);
// The streams opened so far, oldest first (up to `most` of them); returns
// how many there are.
typedef int (*FakeStreams)(FakeStream *streams, int most);
// Copies the frames stream `stream` was given, from frame `from` on, into
// `pcm` (up to `frames`); returns how many it copied.
typedef std::size_t (*FakeWritten)(int stream, std::uint64_t from, std::int16_t *pcm, std::size_t frames);
// The fake COM objects alive now: 0 once the library let go of everything.
typedef int (*FakeObjects)();
}

#endif
