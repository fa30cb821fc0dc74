/*
 * Gives the Linux names of the launcher, its archives and the ClassicUO launcher, and finds the
 * launcher's folder through procfs.
 */
#include "platform/System.h"

#include <array>

namespace launcher::platform {

namespace {
constexpr std::array<std::string_view, 3> kProtectedBinaries{"RODazuvavi", "RODazuvavi.dll",
                                                             "Photino.Native.so"};
} // namespace

std::optional<std::string_view> ReleasePlatformWord() {
    return "linux";
}

std::string_view LauncherExecutableName() {
    return "RODazuvavi";
}

std::span<const std::string_view> ProtectedBinaryNames() {
    return kProtectedBinaries;
}

std::optional<std::filesystem::path> ClassicUoLauncherProgram() {
    return std::filesystem::path("ClassicUOLauncher");
}

bool TlsAsksSystemCertificateStore() {
    return false;
}

std::filesystem::path ExecutableFolder() {
    // /proc/self/exe links to the running executable's path; read_symlink throws filesystem_error
    // if the link cannot be read.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

} // namespace launcher::platform
