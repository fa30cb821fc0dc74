#include "platform/System.h"

#include <system_error>

// A system the launcher is not published for: no release archives, no backups, no ClassicUO.

namespace launcher::platform {

std::optional<std::string_view> ReleasePlatformWord() {
    return std::nullopt;
}

std::string_view LauncherExecutableName() {
    return "RODazuvavi";
}

std::span<const std::string_view> ProtectedBinaryNames() {
    return {};
}

std::optional<std::filesystem::path> ClassicUoLauncherProgram() {
    return std::nullopt;
}

bool TlsAsksSystemCertificateStore() {
    return false;
}

std::filesystem::path ExecutableFolder() {
    // Where the system names its processes' executables, as Linux and the BSDs with procfs do.
    for (const char* link : {"/proc/self/exe", "/proc/curproc/file"}) {
        std::error_code error;
        const auto executable = std::filesystem::read_symlink(link, error);
        if (!error) {
            return executable.parent_path();
        }
    }
    throw std::filesystem::filesystem_error("Der Ordner des Launchers ist nicht bekannt",
                                            std::make_error_code(std::errc::function_not_supported));
}

} // namespace launcher::platform
