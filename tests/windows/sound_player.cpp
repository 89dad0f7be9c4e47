// Plays one file through the real tambro.dll for a while, marking each step
// on standard output ("mark NAME"), so that tambro-listen --marks can time
// what the sound server hears against it. With --endpoints it lists the
// active render endpoints instead, one "endpoint ID NAME" line each (the ID
// is what Wine's DefaultOutput setting names). Last it says how long Play
// and Free took ("took play N us", "took free N us").
//
//   sound_player.exe FILE LOOP MILLISECONDS
//   sound_player.exe --endpoints
#include <windows.h>

#include <initguid.h>

#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "tambro.h"

namespace {

void write_out(const std::string &text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void mark(const char *name, long value) {
    char line[64];
    const int length = std::snprintf(line, sizeof line, "mark %s %ld\n", name, value);
    write_out(std::string(line, static_cast<std::size_t>(length)));
}

std::string utf8(const wchar_t *text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

int list_endpoints() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    IMMDeviceEnumerator *enumerator = nullptr;
    IMMDeviceCollection *devices = nullptr;
    UINT count = 0;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void **>(&enumerator))) ||
        FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &devices)) ||
        FAILED(devices->GetCount(&count))) {
        return 1;
    }
    for (UINT i = 0; i < count; ++i) {
        IMMDevice *device = nullptr;
        if (FAILED(devices->Item(i, &device))) continue;
        wchar_t *id = nullptr;
        IPropertyStore *properties = nullptr;
        PROPVARIANT name;
        PropVariantInit(&name);
        if (SUCCEEDED(device->GetId(&id)) && SUCCEEDED(device->OpenPropertyStore(STGM_READ, &properties)) &&
            SUCCEEDED(properties->GetValue(PKEY_Device_FriendlyName, &name)) && name.vt == VT_LPWSTR) {
            write_out("endpoint " + utf8(id) + " " + utf8(name.pwszVal) + "\n");
        }
        PropVariantClear(&name);
        if (properties != nullptr) properties->Release();
        CoTaskMemFree(id);
        device->Release();
    }
    devices->Release();
    enumerator->Release();
    CoUninitialize();
    return 0;
}

using windows_test::now_us;

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--endpoints") == 0) return list_endpoints();
    if (argc != 4) return 2;
    mark("init", TAMBRO_Init(0));
    const int32_t sample = TAMBRO_Sample_LoadFile(argv[1], 1, 0);
    mark("load", sample);
    const long long play_at = now_us();
    const int32_t played = TAMBRO_Sample_Play(sample, 0, 0, std::atoi(argv[2]));
    const long long played_at = now_us();
    mark("play", played);
    Sleep(static_cast<DWORD>(std::atol(argv[3])));
    const long long free_at = now_us();
    const int32_t freed = TAMBRO_Free();
    const long long freed_at = now_us();
    // "free" alone, so that the listener times the silence after it.
    write_out("mark free\n");
    mark("freed", freed);
    // How long the two calls took, for the figures.
    write_out("took play " + std::to_string(played_at - play_at) + " us\ntook free " +
              std::to_string(freed_at - free_at) + " us\n");
    return 0;
}
