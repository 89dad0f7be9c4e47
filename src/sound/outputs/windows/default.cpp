// Output::open_default() on Windows: the audio engine through WASAPI.
#include "outputs/backends.h"

namespace tambro {

std::unique_ptr<Output> Output::open_default() { return open_wasapi(); }

}  // namespace tambro
