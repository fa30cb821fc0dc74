/*
 * Answers the platform's questions for Windows with fixed values, and finds the running
 * executable's folder by asking Windows for the module's own path.
 */
#include "platform/System.h"

#include <array>
#include <string>
#include <windows.h>

namespace launcher::platform {

namespace {
// ProtectedBinaryNames returns a span over this array, which lives for the whole program, so the
// span never dangles.
constexpr std::array<std::string_view, 3> kProtectedBinaries{"RODazuvavi.exe", "Photino.Native.dll",
                                                             "WebView2Loader.dll"};
} // namespace

std::optional<std::string_view> ReleasePlatformWord() {
    return "win";
}

std::string_view LauncherExecutableName() {
    return "RODazuvavi.exe";
}

std::span<const std::string_view> ProtectedBinaryNames() {
    return kProtectedBinaries;
}

std::optional<std::filesystem::path> ClassicUoLauncherProgram() {
    return std::filesystem::path("ClassicUOLauncher.exe");
}

bool TlsAsksSystemCertificateStore() {
    return true;
}

std::filesystem::path ExecutableFolder() {
    std::wstring path(MAX_PATH, L'\0');
    // GetModuleFileNameW returns the buffer size when the path was cut off, so only a shorter
    // length means the whole path fit. Otherwise the buffer doubles (260, then 520, and so on) and
    // the call is repeated.
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

} // namespace launcher::platform
