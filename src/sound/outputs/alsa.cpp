// The fallback output, ALSA's default device through libout123, for when no
// sound server answers. libout123 is a blocking write interface, so
// this backend is the one that adapts to the pull shape: a thread of its
// own renders a chunk into a buffer and writes it, until the sound ends.
#include <atomic>
#include <out123.h>
#include <thread>
#include <vector>

#include "outputs/backends.h"
#include "thread.h"

namespace tambro {
namespace {

// Named explicitly: the default module list probes outputs that print pages
// of errors and can hang when no server is there. The sound server has a
// backend of its own.
constexpr char drivers[] = "alsa";

// 25 ms of sound per write, about one MPEG frame. A write blocks until the
// output has room for all of it, and a stop waits for the write under way:
// at worst one chunk. Measured through the server's ALSA-like path, 20 ms
// chunks cost 5% more CPU than this, 40 ms ones held a stop up for 40 ms.
constexpr long chunks_per_second = 40;

class Out123Output final : public Output {
public:
    explicit Out123Output(out123_handle *handle) : handle_(handle) {}

    ~Out123Output() override {
        halt();
        close_stream();
        out123_del(handle_);
    }

    void play(PcmFormat format, Source &source) override {
        halt();
        // Allocated here, so that the playback thread never mallocs of its
        // own (a thread that does gets a heap arena of its own).
        chunk_.resize(static_cast<std::size_t>(format.rate / chunks_per_second) *
                      static_cast<std::size_t>(format.channels));
        stopping_.store(false, std::memory_order_relaxed);
        thread_ = start_thread([this, format, &source] { run(format, source); });
    }

    void stop() noexcept override { halt(); }

private:
    // Ends the playing thread, if any; it drops what is queued on its way
    // out. After this the handle is ours again.
    void halt() noexcept {
        if (!thread_.joinable()) return;
        stopping_.store(true, std::memory_order_relaxed);
        thread_.join();
    }

    void run(PcmFormat format, Source &source) {
        if (!open_stream(format)) return;
        const std::size_t frames = chunk_.size() / static_cast<std::size_t>(format.channels);
        while (!stopping_.load(std::memory_order_relaxed)) {
            const std::size_t got = source.render(chunk_.data(), frames);
            const std::size_t bytes = got * static_cast<std::size_t>(format.channels) * sizeof(std::int16_t);
            if (got > 0 && out123_play(handle_, chunk_.data(), bytes) != bytes) {
                close_stream();  // the next sound opens a new one
                return;
            }
            if (got < frames) return;  // a natural end: the tail plays out
        }
        out123_drop(handle_);
    }

    // Keeps a stream that already has `format`, so that one sound can follow
    // another without a gap.
    bool open_stream(PcmFormat format) {
        if (started_ == format) return true;
        close_stream();
        if (out123_start(handle_, format.rate, format.channels, MPG123_ENC_SIGNED_16) != OUT123_OK) return false;
        started_ = format;
        return true;
    }

    void close_stream() {
        if (started_ == PcmFormat{}) return;
        out123_drop(handle_);
        out123_stop(handle_);
        started_ = PcmFormat{};
    }

    out123_handle *const handle_;
    PcmFormat started_;               // used by the thread alone while it runs
    std::vector<std::int16_t> chunk_;  // likewise
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Output> open_alsa() {
    out123_handle *ao = out123_new();
    if (ao == nullptr) return nullptr;
    out123_param2(ao, OUT123_FLAGS, OUT123_QUIET, 0.0, nullptr);
    out123_param2(ao, OUT123_NAME, 0, 0.0, "tambro");
    if (out123_open(ao, drivers, nullptr) != OUT123_OK) {
        out123_del(ao);
        return nullptr;
    }
    try {
        return std::make_unique<Out123Output>(ao);
    } catch (...) {
        out123_del(ao);
        throw;
    }
}

}  // namespace tambro
