// The endpoints of a test build of tambro.dll (fake_endpoint.h): the
// library's seam create_enumerator (outputs/windows/enumerator.h) hands out
// an enumerator of this file's, whose devices, streams and render clients
// answer as the test asks, and play to an engine thread of this file's.
#include "fake_endpoint.h"

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../clock.h"
#include "outputs/windows/enumerator.h"

// C linkage keeps the exported names undecorated, so that GetProcAddress finds each one by its
// plain name, as the test's find() asks for it.
#define FAKE_API extern "C" __declspec(dllexport)

namespace {

using windows_test::now_us;

// In microseconds, so 10 ms. REFERENCE_TIME counts 100 ns units, which is why the client
// multiplies this by 10 wherever it reports a period or a latency.
constexpr long long period_us = 10'000;
// As a device does, the engine starts taking a stream's frames a few
// periods after its Start: a count of the frames given is no clock of what
// was heard.
constexpr long long start_latency_us = 50'000;

// What a stream is, shared by its client, its render client and the engine.
struct Stream {
    // The figures the test gets: fake_streams copies this struct out whole. It changes under the
    // fake's lock once the stream is listed.
    FakeStream seen{};
    std::vector<std::int16_t> written;  // everything it was given
    std::uint64_t taken = 0;            // frames of that the engine has passed (played, or dropped by a Reset)
    UINT32 buffer = 0;                  // frames it holds at most
    HANDLE event = nullptr;             // the fake's own handle to the stream's event
    bool started = false;
    bool alive = true;  // not invalidated
    bool silent = false;
    // Below zero the engine never invalidates the stream. Start sets this from fail_periods while
    // streams are still marked to fail.
    int fail_after = -1;  // periods it plays before the engine invalidates it
    int periods = 0;
    double owed = 0;  // frames the engine owes it, a period's fraction
    // The samples between GetBuffer and ReleaseBuffer. The library writes straight into this
    // vector, so it must not be resized until the frames come back.
    std::vector<std::int16_t> lent;

    // In frames, while `written` counts samples. The subtraction cannot wrap: the engine takes at
    // most what is queued and Reset moves `taken` just to the end, so `taken` never passes what
    // was written. Call it with the lock held.
    std::uint64_t queued() const { return written.size() / static_cast<std::size_t>(seen.channels) - taken; }

    // Keeps the time of the first loss, from which the test measures recovery; a second call
    // changes nothing. Its callers hold the lock.
    void lose() {
        if (!alive) return;
        alive = false;
        seen.lost_us = now_us();
    }

    ~Stream() {
        if (event != nullptr) CloseHandle(event);
    }
};

// How many more calls of one name are to fail, and with what. At 0 the entry stays in the map but
// has no effect.
struct Failure {
    int times = 0;
    HRESULT result = S_OK;
};

// Never destroyed: a thread of the library's that was let go may still call
// in while the process ends.
struct Fake {
    std::mutex mutex;
    // Initialize appends and nothing is removed, so an index is the order of opening and a
    // stream's figures and samples can still be read after its client is gone.
    std::vector<std::shared_ptr<Stream>> streams;
    std::map<std::string, std::vector<long long>> calls;
    std::map<std::string, Failure> failures;
    // Each handle is a duplicate that the entry owns. The call that it holds takes it out of the
    // map, waits on it and closes it.
    std::map<std::string, HANDLE> blocks;
    int streams_to_fail = 0;
    int fail_periods = 0;
    int default_device = 1;
    std::vector<IMMNotificationClient *> watchers;
    // Changed with interlocked operations and not under the mutex, since objects come and go both
    // with and without the lock.
    LONG objects = 0;
    bool engine_runs = false;
};

// The static is a bare pointer, so its initialisation is safe against two first callers at once
// and no destructor is run for the object at exit.
Fake &fake() {
    static Fake *const instance = new Fake;
    return *instance;
}

// Every call of the fakes' passes here first: counted, held, failed, as the
// test asked. `stream` is the stream the call was made on, if any.
HRESULT gate(const char *call, Stream *stream = nullptr) {
    Fake &f = fake();
    std::unique_lock lock(f.mutex);
    // Noted before any hold, so the test can see that a call has arrived while it is still stuck
    // inside.
    f.calls[call].push_back(now_us());
    if (const auto held = f.blocks.find(call); held != f.blocks.end()) {
        const HANDLE until = held->second;
        // Taken out before the wait: one fake_block holds one call, and a later call of the same
        // name passes straight through.
        f.blocks.erase(held);
        // Waiting with the lock held would stop the engine and every test function that needs the
        // lock, including the ones used to watch a held call.
        lock.unlock();
        WaitForSingleObject(until, INFINITE);
        CloseHandle(until);
        lock.lock();
    }
    // Tested after the hold, so a stream lost meanwhile answers as lost. A call on a dead stream
    // also returns before it can use up one of the failures asked for below.
    if (stream != nullptr && !stream->alive) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (const auto failing = f.failures.find(call); failing != f.failures.end() && failing->second.times > 0) {
        --failing->second.times;
        // Invalidation is lasting: one such failure marks the stream dead, and later calls on it
        // fail even when `times` has run out. Other results fail just the one call. Initialize has
        // no stream yet, so nothing is marked there.
        if (failing->second.result == AUDCLNT_E_DEVICE_INVALIDATED && stream != nullptr) stream->lose();
        return failing->second.result;
    }
    return S_OK;
}

// The engine: every period, from each started stream that still plays, a
// period of frames (what there is, when it holds less), and its event
// signalled. It holds the module for as long as it runs, and ends once no
// stream is held any more, so that a library unloaded after the last one
// does not pull the code out from under it.
DWORD WINAPI engine(void *module) {
    Fake &f = fake();
    long long next = now_us();
    long long idle_since = 0;
    for (;;) {
        // The deadline moves by a fixed step from the last deadline, not from the time of waking,
        // so late wakes do not add up; after a long delay the rounds run without sleeping until
        // they have caught up. The wait is rounded up to whole milliseconds: 9,400 us sleeps 10
        // ms.
        next += period_us;
        const long long wait = next - now_us();
        if (wait > 0) Sleep(static_cast<DWORD>((wait + 999) / 1000));
        const std::lock_guard lock(f.mutex);
        bool held = false;
        for (const std::shared_ptr<Stream> &stream : f.streams) {
            if (stream->seen.released_us != 0) continue;
            // Stopped, silent and lost streams count too: the engine stays for as long as a client
            // has not let go of its stream.
            held = true;
            if (!stream->started || !stream->alive || stream->silent) continue;
            // Until the latency has passed no frames are taken and the event stays unsignalled. It
            // counts from the first Start, so a Stop and Start later on does not bring it back.
            if (now_us() < stream->seen.started_us + start_latency_us) continue;
            // Whole frames are taken and the fraction is carried over. At 22,050 Hz a period is
            // 220.5 frames: the first takes 220 and leaves 0.5, the second has 221 and leaves
            // nothing. At 44,100 Hz it is 441 each time.
            stream->owed += static_cast<double>(stream->seen.rate) * period_us / 1e6;
            const auto period = static_cast<std::uint64_t>(stream->owed);
            stream->owed -= static_cast<double>(period);
            // When less is queued than the period wants, the shortfall is dropped and not made up
            // later, as with a real underrun.
            const std::uint64_t take = std::min(period, stream->queued());
            if (take > 0 && stream->seen.first_heard_us == 0) stream->seen.first_heard_us = now_us();
            stream->taken += take;
            // Grows with `taken` here but not in Reset, so frames that were dropped unplayed are
            // not counted as heard.
            stream->seen.heard += take;
            // Periods count even when nothing was queued. With 80 asked for, the stream is lost
            // about 800 ms after its latency has passed. The event is still signalled in that last
            // period, so a waiting thread wakes and meets the error on its next call.
            if (stream->fail_after >= 0 && ++stream->periods >= stream->fail_after) stream->lose();
            if (stream->event != nullptr) SetEvent(stream->event);
        }
        const long long now = now_us();
        if (held) {
            idle_since = 0;
        } else if (idle_since == 0) {
            // The engine lingers for 200 ms after the last stream is released, so a stream opened
            // again soon finds it still running.
            idle_since = now;
        } else if (now - idle_since > 200'000) {
            // Cleared under the same lock that run_engine's caller holds: a Start either finds an
            // engine that will see its stream, or finds none and creates one.
            f.engine_runs = false;
            break;
        }
    }
    // Gives back the module reference that run_engine took and ends the thread in one step, as a
    // plain FreeLibrary could unmap the code it returns to. It runs no destructors, so the lock
    // must already be released, which leaving the loop has done.
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

// Called with the lock held.
void run_engine() {
    Fake &f = fake();
    if (f.engine_runs) return;
    HMODULE module = nullptr;
    // Without the flag that leaves the count unchanged, this adds a reference to the module
    // containing `engine`. The thread owns that reference once it exists; if it cannot be created,
    // it is given back here.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&engine), &module)) {
        return;
    }
    const HANDLE thread = CreateThread(nullptr, 0, engine, module, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(module);
        return;
    }
    CloseHandle(thread);
    f.engine_runs = true;
}

// IUnknown for the fakes, counted among the objects alive.
template <class Self, class Interface>
class Object : public Interface {
public:
    // Self is the final class, which Release needs for its delete. A new object starts with one
    // reference, which belongs to whoever receives the pointer.
    Object() { InterlockedIncrement(&fake().objects); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override {
        if (object == nullptr) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(Interface)) {
            *object = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) {
            // Deleted as Self because the destructors are not virtual. The count of objects drops
            // after the delete, so when fake_objects reads 0 the clients' destructors have already
            // marked their streams released.
            delete static_cast<Self *>(this);
            InterlockedDecrement(&fake().objects);
        }
        return static_cast<ULONG>(left);
    }

protected:
    ~Object() = default;

private:
    LONG references_ = 1;
};

// Shares ownership of the stream, so it stays usable when the client that handed it out is
// released first.
class FakeRender final : public Object<FakeRender, IAudioRenderClient> {
public:
    explicit FakeRender(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE **data) override {
        if (const HRESULT result = gate("GetBuffer", stream_.get()); FAILED(result)) return result;
        // Taken after gate has returned, since gate locks the same mutex and that mutex is not
        // recursive. The other methods keep this order too.
        const std::lock_guard lock(fake().mutex);
        // What is queued never exceeds the buffer because of this check. With a buffer of 4,410
        // frames and 4,000 queued, 410 fit and 411 are refused.
        if (frames > stream_->buffer - stream_->queued()) return AUDCLNT_E_BUFFER_TOO_LARGE;
        stream_->lent.assign(std::size_t{frames} * static_cast<std::size_t>(stream_->seen.channels), 0);
        *data = reinterpret_cast<BYTE *>(stream_->lent.data());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        // A failure here leaves the lent frames out of `written`, so what the library rendered
        // into them was never queued and cannot be heard.
        if (const HRESULT result = gate("ReleaseBuffer", stream_.get()); FAILED(result)) return result;
        const std::lock_guard lock(fake().mutex);
        const std::size_t samples = std::size_t{frames} * static_cast<std::size_t>(stream_->seen.channels);
        // Fewer frames than were lent may come back, and then just the first of them are kept;
        // more are refused.
        if (samples > stream_->lent.size()) return AUDCLNT_E_INVALID_SIZE;
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) std::fill_n(stream_->lent.begin(), samples, 0);
        stream_->written.insert(stream_->written.end(), stream_->lent.begin(),
                                stream_->lent.begin() + static_cast<std::ptrdiff_t>(samples));
        stream_->seen.written += frames;
        stream_->lent.clear();
        return S_OK;
    }

private:
    friend class Object<FakeRender, IAudioRenderClient>;
    ~FakeRender() = default;
    const std::shared_ptr<Stream> stream_;
};

class FakeClient final : public Object<FakeClient, IAudioClient> {
public:
    explicit FakeClient(int device) : device_(device) {}

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD, REFERENCE_TIME duration, REFERENCE_TIME,
                                         const WAVEFORMATEX *format, LPCGUID) override {
        // No stream is passed, as there is none yet. A failed call leaves stream_ empty, so the
        // same client may be initialised again.
        if (const HRESULT result = gate("Initialize"); FAILED(result)) return result;
        if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
        // The samples are kept as 16-bit integers, so no other format can be stored or compared.
        if (format == nullptr || format->wFormatTag != WAVE_FORMAT_PCM || format->wBitsPerSample != 16) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        auto stream = std::make_shared<Stream>();
        stream->seen.device = device_;
        stream->seen.rate = static_cast<long>(format->nSamplesPerSec);
        stream->seen.channels = format->nChannels;
        stream->seen.initialized_us = now_us();
        // The duration is in 100 ns units: 1,000,000 of them (100 ms) at 44,100 Hz make 4,410
        // frames.
        stream->buffer = static_cast<UINT32>(duration * static_cast<long long>(format->nSamplesPerSec) / 10'000'000);
        // The stream is filled in before it is listed, so the lock is needed just from here, where
        // the engine and the test can first see it.
        const std::lock_guard lock(fake().mutex);
        fake().streams.push_back(stream);
        stream_ = std::move(stream);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *frames) override {
        if (const HRESULT result = called("GetBufferSize"); FAILED(result)) return result;
        *frames = stream_->buffer;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *latency) override {
        if (const HRESULT result = called("GetStreamLatency"); FAILED(result)) return result;
        *latency = period_us * 10;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *frames) override {
        if (const HRESULT result = called("GetCurrentPadding"); FAILED(result)) return result;
        const std::lock_guard lock(fake().mutex);
        *frames = static_cast<UINT32>(stream_->queued());
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX *,
                                                WAVEFORMATEX **closest) override {
        if (closest != nullptr) *closest = nullptr;
        return gate("IsFormatSupported");
    }

    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **format) override {
        if (const HRESULT result = gate("GetMixFormat"); FAILED(result)) return result;
        // The caller frees the format with CoTaskMemFree, so it has to come from that allocator.
        // It describes 16-bit stereo: 4 bytes a frame, 176,400 a second.
        auto *mix = static_cast<WAVEFORMATEX *>(CoTaskMemAlloc(sizeof(WAVEFORMATEX)));
        if (mix == nullptr) return E_OUTOFMEMORY;
        *mix = WAVEFORMATEX{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
        *format = mix;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *usual, REFERENCE_TIME *least) override {
        if (usual != nullptr) *usual = period_us * 10;
        if (least != nullptr) *least = period_us * 10;
        return gate("GetDevicePeriod");
    }

    HRESULT STDMETHODCALLTYPE Start() override {
        if (const HRESULT result = called("Start"); FAILED(result)) return result;
        Fake &f = fake();
        const std::lock_guard lock(f.mutex);
        if (stream_->started) return AUDCLNT_E_NOT_STOPPED;
        stream_->started = true;
        // Done at the first Start alone, so a stream that is stopped and started again neither
        // uses up a second failure nor waits out the latency anew.
        if (stream_->seen.started_us == 0) {
            stream_->seen.started_us = now_us();
            if (f.streams_to_fail > 0) {
                --f.streams_to_fail;
                stream_->fail_after = f.fail_periods;
            }
        }
        run_engine();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        if (const HRESULT result = called("Stop"); FAILED(result)) return result;
        const std::lock_guard lock(fake().mutex);
        if (!stream_->started) return S_FALSE;
        // The queue is left as it is: a Start after this plays on from the same frame unless Reset
        // drops the rest first.
        stream_->started = false;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        if (const HRESULT result = called("Reset"); FAILED(result)) return result;
        const std::lock_guard lock(fake().mutex);
        if (stream_->started) return AUDCLNT_E_NOT_STOPPED;
        // Passes over everything queued without adding it to `heard`. `written` stays whole, so
        // the test can still search all that the stream was given.
        stream_->taken += stream_->queued();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        if (const HRESULT result = called("SetEventHandle"); FAILED(result)) return result;
        HANDLE own = nullptr;
        // The engine signals its own duplicate, which stays valid if the library closes its event
        // while the stream is still listed.
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            return E_INVALIDARG;
        }
        const std::lock_guard lock(fake().mutex);
        if (stream_->event != nullptr) CloseHandle(stream_->event);
        stream_->event = own;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void **object) override {
        if (const HRESULT result = called("GetService"); FAILED(result)) return result;
        if (riid != __uuidof(IAudioRenderClient)) return E_NOINTERFACE;
        *object = static_cast<IAudioRenderClient *>(new FakeRender(stream_));
        return S_OK;
    }

private:
    friend class Object<FakeClient, IAudioClient>;
    // Marks the stream released but leaves its record for the test. It takes the fake's lock, so
    // the last Release of a client must not be made with that lock held.
    ~FakeClient() {
        if (!stream_) return;
        const std::lock_guard lock(fake().mutex);
        stream_->seen.released_us = now_us();
        stream_->started = false;
    }

    // A call on the initialised stream.
    HRESULT called(const char *call) {
        // Answered before gate, so a call on a client without a stream is neither counted nor
        // held.
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        return gate(call, stream_.get());
    }

    const int device_;
    std::shared_ptr<Stream> stream_;
};

std::wstring device_id(int device) { return L"fake-" + std::to_wstring(device); }

class FakeDevice final : public Object<FakeDevice, IMMDevice> {
public:
    explicit FakeDevice(int number) : number_(number) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID riid, DWORD, PROPVARIANT *, void **object) override {
        if (const HRESULT result = gate("Activate"); FAILED(result)) return result;
        if (riid != __uuidof(IAudioClient)) return E_NOINTERFACE;
        *object = static_cast<IAudioClient *>(new FakeClient(number_));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore **) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE GetId(LPWSTR *id) override {
        const std::wstring name = device_id(number_);
        // Room for the terminating null too: "fake-1" needs 7 characters, 14 bytes.
        const std::size_t bytes = (name.size() + 1) * sizeof(wchar_t);
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (*id == nullptr) return E_OUTOFMEMORY;
        std::memcpy(*id, name.c_str(), bytes);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetState(DWORD *state) override {
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }

private:
    friend class Object<FakeDevice, IMMDevice>;
    ~FakeDevice() = default;
    const int number_;
};

class FakeEnumerator final : public Object<FakeEnumerator, IMMDeviceEnumerator> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection **) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole, IMMDevice **device) override {
        if (const HRESULT result = gate("GetDefaultAudioEndpoint"); FAILED(result)) return result;
        if (flow != eRender) return E_NOTFOUND;
        int number = 0;
        {
            // Read after gate, so a call that was held hands out the device that is the default
            // when it is let go, not when it was made.
            const std::lock_guard lock(fake().mutex);
            number = fake().default_device;
        }
        *device = new FakeDevice(number);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice **) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient *client) override {
        if (const HRESULT result = gate("RegisterEndpointNotificationCallback"); FAILED(result)) return result;
        // The list keeps a reference of its own until the client is unregistered.
        client->AddRef();
        const std::lock_guard lock(fake().mutex);
        fake().watchers.push_back(client);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient *client) override {
        if (const HRESULT result = gate("UnregisterEndpointNotificationCallback"); FAILED(result)) return result;
        {
            const std::lock_guard lock(fake().mutex);
            std::vector<IMMNotificationClient *> &watchers = fake().watchers;
            const auto found = std::find(watchers.begin(), watchers.end(), client);
            if (found == watchers.end()) return E_INVALIDARG;
            watchers.erase(found);
        }
        // Outside the lock, because this may be the last reference and the client's own clean-up
        // would then run here.
        client->Release();
        return S_OK;
    }

private:
    friend class Object<FakeEnumerator, IMMDeviceEnumerator>;
    ~FakeEnumerator() = default;
};

}  // namespace

namespace tambro {

HRESULT create_enumerator(IMMDeviceEnumerator **enumerator) noexcept {
    if (const HRESULT result = gate("create_enumerator"); FAILED(result)) return result;
    *enumerator = new (std::nothrow) FakeEnumerator;
    return *enumerator != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace tambro

// Replaces whatever was set for that name before. With 4 for Initialize, the next four calls that
// reach the check fail and the fifth gets through.
FAKE_API void fake_fail(const char *call, int times, HRESULT result) {
    const std::lock_guard lock(fake().mutex);
    fake().failures[call] = {times, result};
}

// Applies to the next `times` streams to be started for the first time; those already started are
// left alone.
FAKE_API void fake_fail_streams(int periods, int times) {
    const std::lock_guard lock(fake().mutex);
    fake().fail_periods = periods;
    fake().streams_to_fail = times;
}

FAKE_API void fake_block(const char *call, HANDLE until) {
    HANDLE own = nullptr;
    // A duplicate, so the caller may close its own handle while a call is still waiting.
    if (!DuplicateHandle(GetCurrentProcess(), until, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return;
    }
    const std::lock_guard lock(fake().mutex);
    fake().blocks[call] = own;
}

FAKE_API void fake_silence() {
    const std::lock_guard lock(fake().mutex);
    // Marks the streams there are now, so one opened afterwards plays. A silent stream is still
    // alive and its calls succeed, but it takes no frames and signals no event, so the lack of
    // progress is all that shows.
    for (const std::shared_ptr<Stream> &stream : fake().streams) stream->silent = true;
}

FAKE_API void fake_change_default() {
    std::vector<IMMNotificationClient *> told;
    std::wstring id;
    {
        const std::lock_guard lock(fake().mutex);
        // The number goes up by one, so "fake-1" is followed by "fake-2". Streams on the old
        // device are not invalidated and go on playing until the library leaves them.
        id = device_id(++fake().default_device);
        told = fake().watchers;
        // An extra reference, taken under the lock, keeps each watcher alive if it is unregistered
        // before it has been told.
        for (IMMNotificationClient *watcher : told) watcher->AddRef();
    }
    // The watchers are called from another thread and without the lock, so they may call back into
    // the fakes. Joining it means that all have been told on return, and keeps the captured locals
    // valid.
    std::thread([&] {
        for (IMMNotificationClient *watcher : told) watcher->OnDefaultDeviceChanged(eRender, eConsole, id.c_str());
    }).join();
    for (IMMNotificationClient *watcher : told) watcher->Release();
}

FAKE_API int fake_calls(const char *call, long long *times, int most) {
    const std::lock_guard lock(fake().mutex);
    const std::vector<long long> &made = fake().calls[call];
    for (int i = 0; i < most && i < static_cast<int>(made.size()); ++i) times[i] = made[static_cast<std::size_t>(i)];
    // The count of all calls made, which can be more than `most` and so more than was copied;
    // callers must clamp it before using it as a length.
    return static_cast<int>(made.size());
}

FAKE_API int fake_streams(FakeStream *streams, int most) {
    const std::lock_guard lock(fake().mutex);
    const std::vector<std::shared_ptr<Stream>> &all = fake().streams;
    for (int i = 0; i < most && i < static_cast<int>(all.size()); ++i) {
        streams[i] = all[static_cast<std::size_t>(i)]->seen;
    }
    return static_cast<int>(all.size());
}

FAKE_API std::size_t fake_written(int stream, std::uint64_t from, std::int16_t *pcm, std::size_t frames) {
    const std::lock_guard lock(fake().mutex);
    const std::vector<std::shared_ptr<Stream>> &all = fake().streams;
    if (stream < 0 || stream >= static_cast<int>(all.size())) return 0;
    const Stream &chosen = *all[static_cast<std::size_t>(stream)];
    const auto channels = static_cast<std::size_t>(chosen.seen.channels);
    const std::size_t there = chosen.written.size() / channels;
    // Answers 0 for a start at or past the end, which also keeps the subtraction below from
    // wrapping. With 1,500 frames there, asking for 512 from 1,024 copies 476.
    if (from >= there) return 0;
    const std::size_t copied = std::min<std::size_t>(frames, there - static_cast<std::size_t>(from));
    std::copy_n(chosen.written.begin() + static_cast<std::ptrdiff_t>(from * channels), copied * channels, pcm);
    return copied;
}

FAKE_API int fake_objects() { return static_cast<int>(fake().objects); }
