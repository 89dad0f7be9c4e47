// Output::open_default() on Windows: the audio engine through WASAPI.
#include "output_backends.h"

namespace tambro {

std::unique_ptr<Output> Output::open_default() { return open_wasapi(); }

}  // namespace tambro
