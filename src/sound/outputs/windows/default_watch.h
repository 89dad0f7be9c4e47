// DefaultWatch: told by the system when the default render endpoint of the
// console role changes (a user picks another output, a headset is plugged
// in). The call comes on a thread of the system's; it only signals an
// event, and the output's own thread does the rest.
#ifndef TAMBRO_SOUND_OUTPUTS_WINDOWS_DEFAULT_WATCH_H
#define TAMBRO_SOUND_OUTPUTS_WINDOWS_DEFAULT_WATCH_H

#include <mmdeviceapi.h>

namespace tambro {

class DefaultWatch final : public IMMNotificationClient {
public:
    // Holds one reference for its creator, the event's own handle too, so
    // that a call that comes late still finds both; nullptr without memory
    // or an event.
    static DefaultWatch *create() noexcept;

    // Auto-reset: signalled on each change of the default.
    HANDLE changed() const { return changed_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR device) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR device) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR device) override;
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR device, DWORD state) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR device, const PROPERTYKEY key) override;

private:
    explicit DefaultWatch(HANDLE changed) : changed_(changed) {}
    ~DefaultWatch();

    HANDLE changed_;
    LONG references_ = 1;
};

}  // namespace tambro

#endif
