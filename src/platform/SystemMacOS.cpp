/*
 * Gives the macOS names, with the ClassicUO launcher inside its app bundle, and finds the
 * executable's folder through the dyld loader.
 */
#include "platform/System.h"

#include <array>
#include <cstdint>
#include <mach-o/dyld.h>
#include <string>

namespace launcher::platform {

namespace {
constexpr std::array<std::string_view, 3> kProtectedBinaries{"RODazuvavi", "RODazuvavi.dll",
                                                             "Photino.Native.so"};
} // namespace

std::optional<std::string_view> ReleasePlatformWord() {
    return "osx";
}

std::string_view LauncherExecutableName() {
    return "RODazuvavi";
}

std::span<const std::string_view> ProtectedBinaryNames() {
    return kProtectedBinaries;
}

std::optional<std::filesystem::path> ClassicUoLauncherProgram() {
    return std::filesystem::path("ClassicUOLauncher.app") / "Contents" / "MacOS" / "ClassicUOLauncher";
}

bool TlsAsksSystemCertificateStore() {
    return false;
}

std::filesystem::path ExecutableFolder() {
    std::uint32_t size = 0;
    // A first call with no buffer fails but sets size to the length needed, including the
    // terminating nul.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    _NSGetExecutablePath(path.data(), &size);
    // c_str stops at that nul, and canonical resolves symlinks and dot segments, so parent_path is
    // the real folder.
    return std::filesystem::canonical(path.c_str()).parent_path();
}

} // namespace launcher::platform
