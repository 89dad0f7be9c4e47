#include "output.h"

#include <out123.h>

namespace tambro {
namespace {

// Named explicitly: the default module list probes outputs that print pages
// of errors and can hang when no server is there. PipeWire desktops speak
// the sound server's protocol too.
constexpr char drivers[] = "pulse,alsa";

}  // namespace

std::unique_ptr<Output> Output::open_default() {
    out123_handle *ao = out123_new();
    if (ao == nullptr) return nullptr;
    out123_param2(ao, OUT123_FLAGS, OUT123_QUIET, 0.0, nullptr);
    out123_param2(ao, OUT123_NAME, 0, 0.0, "tambro");
    if (out123_open(ao, drivers, nullptr) != OUT123_OK) {
        out123_del(ao);
        return nullptr;
    }
    return std::unique_ptr<Output>(new Output(ao));
}

Output::~Output() {
    stop();
    out123_del(handle_);
}

bool Output::start(PcmFormat format) {
    if (started_ == format) return true;
    stop();
    if (out123_start(handle_, format.rate, format.channels, MPG123_ENC_SIGNED_16) != OUT123_OK) return false;
    started_ = format;
    return true;
}

bool Output::play(void *pcm, std::size_t bytes) {
    if (out123_play(handle_, pcm, bytes) == bytes) return true;
    stop();
    return false;
}

void Output::drop() {
    if (started_ != PcmFormat{}) out123_drop(handle_);
}

void Output::stop() {
    if (started_ == PcmFormat{}) return;
    out123_drop(handle_);
    out123_stop(handle_);
    started_ = PcmFormat{};
}

}  // namespace tambro
