// create_enumerator: where the Windows output's COM objects come from. The
// real library's enumerator.cpp asks the system for its device enumerator;
// a test build of the library links a file of its own in its place, whose
// enumerator hands out the test's endpoints, streams and render clients.
#ifndef TAMBRO_SOUND_OUTPUTS_WINDOWS_ENUMERATOR_H
#define TAMBRO_SOUND_OUTPUTS_WINDOWS_ENUMERATOR_H

#include <mmdeviceapi.h>

namespace tambro {

// A new reference to a device enumerator in `enumerator`, on a thread that
// has entered the multithreaded apartment.
HRESULT create_enumerator(IMMDeviceEnumerator **enumerator) noexcept;

}  // namespace tambro

#endif
