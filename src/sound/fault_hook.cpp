// The real library's test seam (thread.h): no fault, ever. The test builds
// of the library link their own definition instead of this file.
#include "thread.h"

namespace tambro {

void fault_if_asked() noexcept {}

}  // namespace tambro
