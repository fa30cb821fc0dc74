#pragma once

// How this operating system's launcher, its release archives and the ClassicUO launcher are named, and
// where the running launcher lies. One file per system, chosen by CMake.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace launcher::platform {

// The word of this system in release archive names: "win", "linux" or "osx"; nothing on any other.
std::optional<std::string_view> ReleasePlatformWord();

// The launcher's executable in its base directory: "RODazuvavi.exe" on Windows, "RODazuvavi" elsewhere.
std::string_view LauncherExecutableName();

// The running launcher's files in its base directory that an update moves to their backup names before
// it puts the new ones in place, in this order; none on a system without a launcher build.
std::span<const std::string_view> ProtectedBinaryNames();

// ClassicUOLauncher's program below the folder it is unpacked into; nothing on a system ClassicUO
// publishes no launcher for.
std::optional<std::filesystem::path> ClassicUoLauncherProgram();

// Whether the HTTP library must be told to take the system's certificate store: on Windows its build
// names no certificate authorities, so the store is asked for them; elsewhere the system's build of it
// names the system's certificate files itself.
bool TlsAsksSystemCertificateStore();

// The folder that holds the running executable, whatever the working directory is.
std::filesystem::path ExecutableFolder();

} // namespace launcher::platform
