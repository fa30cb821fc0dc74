/*
 * Gives the Windows user profile as the only home folder, or none when the shell cannot name it or
 * names a relative path.
 */
#include "platform/UserFolders.h"

#include <memory>
#include <objbase.h>
#include <shlobj.h>
#include <utility>
#include <windows.h>

namespace launcher::platform {

namespace {
struct CoTaskMemDeleter {
    void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};
} // namespace

std::vector<std::filesystem::path> HomeFolders() {
    PWSTR raw = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
    // Owned before the check, so the returned string is freed on every path, failure included.
    const std::unique_ptr<wchar_t, CoTaskMemDeleter> profile(raw);
    if (FAILED(result) || !profile) {
        return {};
    }
    std::filesystem::path folder(profile.get());
    if (!folder.is_absolute()) {
        return {};
    }
    return {std::move(folder)};
}

} // namespace launcher::platform
