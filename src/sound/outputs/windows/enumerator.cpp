// The real library's enumerator (enumerator.h): the system's own.
#include "outputs/windows/enumerator.h"

namespace tambro {

HRESULT create_enumerator(IMMDeviceEnumerator **enumerator) noexcept {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            reinterpret_cast<void **>(enumerator));
}

}  // namespace tambro
