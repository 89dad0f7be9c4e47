#include "outputs/windows/default_watch.h"

#include <new>

namespace tambro {

DefaultWatch *DefaultWatch::create() noexcept {
    const HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (changed == nullptr) return nullptr;
    auto *watch = new (std::nothrow) DefaultWatch(changed);
    if (watch == nullptr) CloseHandle(changed);
    return watch;
}

DefaultWatch::~DefaultWatch() { CloseHandle(changed_); }

HRESULT STDMETHODCALLTYPE DefaultWatch::QueryInterface(REFIID riid, void **object) {
    if (object == nullptr) return E_POINTER;
    if (riid == __uuidof(IUnknown) || riid == __uuidof(IMMNotificationClient)) {
        *object = static_cast<IMMNotificationClient *>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE DefaultWatch::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG STDMETHODCALLTYPE DefaultWatch::Release() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// The system's players follow the console role's default; the other roles
// and the capture side are not ours.
HRESULT STDMETHODCALLTYPE DefaultWatch::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) {
    if (flow == eRender && role == eConsole) SetEvent(changed_);
    return S_OK;
}

// A device that comes or goes is noticed where it matters: the stream on a
// device that went fails, and a new default is told above.
HRESULT STDMETHODCALLTYPE DefaultWatch::OnDeviceAdded(LPCWSTR) { return S_OK; }
HRESULT STDMETHODCALLTYPE DefaultWatch::OnDeviceRemoved(LPCWSTR) { return S_OK; }
HRESULT STDMETHODCALLTYPE DefaultWatch::OnDeviceStateChanged(LPCWSTR, DWORD) { return S_OK; }
HRESULT STDMETHODCALLTYPE DefaultWatch::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

}  // namespace tambro
