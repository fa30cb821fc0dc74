/*
 * Assembles what starting the game needs: the ClassicUO launcher's path for this build's platform,
 * its release archive address, the plugin's location, the chosen server, and the argument lists
 * for the profile and play steps. DownloadClassicUO fetches a missing launcher through
 * FetchArchive and unpacks it into the target folder, sending a line to the window before and
 * after.
 */
#include "game/GameStart.h"

#include "common/ZipExtraction.h"
#include "game/ReleaseDownloads.h"
#include "platform/PathText.h"
#include "platform/System.h"
#include "protocol/PhotinoMessage.h"

#include <span>

namespace launcher::game {

namespace {
constexpr int kLivePort = 2593;
constexpr int kTestPort = 2595;
constexpr const char* kClientVersion = "6.0.14.1";
} // namespace

// Both platform queries must answer; if either is empty, this build's system has no matching
// ClassicUO release and nothing is returned.
std::optional<ClassicUoLauncher> ClassicUoLauncherIn(const std::filesystem::path& folder) {
    const auto word = platform::ReleasePlatformWord();
    const auto program = platform::ClassicUoLauncherProgram();
    if (!word || !program) {
        return std::nullopt;
    }
    return ClassicUoLauncher{folder / *program, std::string(*word)};
}

// For host "H" and kind "linux" this yields
// "H/ClassicUO/deploy/releases/latest/download/ClassicUOLauncher-linux-x64-release.zip".
std::string ClassicUoDownloadAddress(const std::string& releaseHost, const std::string& kind) {
    return releaseHost + "/ClassicUO/deploy/releases/latest/download/ClassicUOLauncher-" + kind +
           "-x64-release.zip";
}

std::filesystem::path PluginFolder(const std::filesystem::path& launcherFolder) {
    return launcherFolder / "REDODOruriz";
}

std::filesystem::path PluginDllPath(const std::filesystem::path& launcherFolder) {
    return PluginFolder(launcherFolder) / "REDODOruriz.dll";
}

// Live and test differ in profile name, in the host taken from the settings, and in port.
GameServer SelectGameServer(bool live, const BuildSettings& settings) {
    if (live) {
        return {"Varnholm", settings.liveServerHost, kLivePort};
    }
    return {"Varnholm Testserver", settings.testServerHost, kTestPort};
}

std::vector<std::string> ProfileParameters(const std::string& profileName, const std::string& server,
                                           int port, const std::string& uoFolder, bool pluginInstalled,
                                           const std::filesystem::path& pluginDll) {
    // Each argument is its own element, so values containing spaces need no quoting; the
    // encryption type is always 0 and the profile is always made the default.
    std::vector<std::string> parameters = {"create-profile",
                                           "--name=" + profileName,
                                           "--server=" + server,
                                           "--port=" + std::to_string(port),
                                           std::string("--client-version=") + kClientVersion,
                                           "--uo-path=" + uoFolder,
                                           "--encryption-type=0",
                                           "--set-default"};
    // The plugin is named only when the caller reports a fresh install and the DLL is a regular
    // file at this moment, so a library that is absent is never passed.
    if (pluginInstalled && std::filesystem::is_regular_file(pluginDll)) {
        parameters.push_back("--plugin=" + platform::Utf8FromPath(pluginDll));
    }
    return parameters;
}

std::vector<std::string> ProfileStartParameters(const std::string& profileName) {
    return {"play", "--name=" + profileName};
}

void DownloadClassicUO(ui::PhotinoWindow& window, net::HttpClient& client,
                       const std::filesystem::path& targetFolder, const std::string& downloadAddress,
                       std::uint64_t sizeLimit) {
    protocol::SendLine(window, "Client nicht vorhanden - wird heruntergeladen...");
    // The archive object is held until extraction has read its file.
    const auto archive =
        FetchArchive(window, client, downloadAddress, targetFolder, "ClassicUO Launcher", sizeLimit);
    ExtractZipArchive(archive->File(), targetFolder);
    protocol::SendLine(window, "ClassicUO Launcher erfolgreich abgelegt");
}

} // namespace launcher::game
