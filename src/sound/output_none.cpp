// The output on a platform without a backend yet: none answers, so
// TAMBRO_Init reports TAMBRO_ERR_DEVICE and the other calls are harmless
// no-ops, as with no sound output on Linux.
#include "output.h"

namespace tambro {

std::unique_ptr<Output> Output::open_default() { return nullptr; }

Output::~Output() = default;

bool Output::start(PcmFormat) { return false; }

bool Output::play(void *, std::size_t) { return false; }

void Output::drop() {}

void Output::stop() {}

}  // namespace tambro
