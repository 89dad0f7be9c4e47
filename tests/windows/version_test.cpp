// The version resources of tambro-demo.exe and tambro.dll, read back as
// Windows reads them for a file's Properties and the volume mixer.
//
//   version_test.exe TAMBRO-DEMO.EXE TAMBRO.DLL
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Counts failed checks over both files; main turns it into the closing line and the exit code.
int failures = 0;

// Records a failure and returns, so one run reports every mismatch; a caller that cannot go on
// after a failed check must test the condition again itself.
void check(bool ok, const std::string &what) {
    if (ok) return;
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
}

// Looks a string up in the one block keyed 040904B0, language 0409 with code page 04B0 (1200,
// Unicode). A resource filed under another key yields "(none)", which then shows up as the value
// found. The result is a copy, since the pointer from VerQueryValueA leads into info's own buffer.
std::string text(const std::vector<char> &info, const char *name) {
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    char *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void **>(&value), &length) || length == 0) {
        return "(none)";
    }
    return std::string(value, std::strlen(value));
}

struct Expected {
    const char *file;
    DWORD type;
    const char *description;
    const char *internal_name;
    const char *original_name;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    const Expected rows[] = {
        {argv[1], VFT_APP, "tambro-demo", "tambro-demo", "tambro-demo.exe"},
        {argv[2], VFT_DLL, "tambro sound library", "tambro", "tambro.dll"},
    };
    for (const Expected &row : rows) {
        const std::string file = row.file;
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeA(row.file, &handle);
        check(size != 0, file + ": no version resource");
        // The check above has already counted this failure; with no data to query, go on to the
        // other file.
        if (size == 0) continue;
        std::vector<char> info(size);
        check(GetFileVersionInfoA(row.file, 0, size, info.data()) != 0, file + ": unreadable");

        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        check(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &length) && fixed != nullptr,
              file + ": no fixed part");
        // fixed points into info and is not freed separately; when the query found nothing, only
        // the numeric checks are skipped and the strings are still compared.
        if (fixed != nullptr) {
            check(fixed->dwSignature == VS_FFI_SIGNATURE, file + ": a bad signature");
            // MAKELONG takes the low word first, so the minor number precedes the major. Version
            // 1.2.3 would be 0x00010002 in the upper half and 0x00030000 in the lower, whose low
            // word, the fourth part of the version, must be 0.
            check(fixed->dwFileVersionMS == MAKELONG(TAMBRO_VERSION_MINOR, TAMBRO_VERSION_MAJOR) &&
                      fixed->dwFileVersionLS == MAKELONG(0, TAMBRO_VERSION_PATCH),
                  file + ": the file version in numbers is not " TAMBRO_VERSION);
            check(fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
                      fixed->dwProductVersionLS == fixed->dwFileVersionLS,
                  file + ": the product version in numbers differs");
            check(fixed->dwFileType == row.type, file + ": the wrong file type");
        }
        // ProductName is the same for both files, while the description and the two name fields
        // come from the row.
        const struct {
            const char *name;
            std::string wanted;
        } strings[] = {
            {"FileDescription", row.description},
            {"ProductName", "tambro-demo"},
            {"FileVersion", TAMBRO_VERSION},
            {"ProductVersion", TAMBRO_VERSION},
            {"InternalName", row.internal_name},
            {"OriginalFilename", row.original_name},
            {"LegalCopyright", "Copyright (C) " TAMBRO_COPYRIGHT},
            {"CompanyName", TAMBRO_COPYRIGHT_HOLDER},
        };
        for (const auto &string : strings) {
            const std::string got = text(info, string.name);
            check(got == string.wanted,
                  file + ": " + string.name + " is \"" + got + "\", not \"" + string.wanted + "\"");
        }
    }
    std::printf("%s\n", failures == 0 ? "ok   version resources" : "version resources: failed");
    return failures == 0 ? 0 : 1;
}
