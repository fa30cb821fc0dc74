#pragma once

// The pieces of the game start: where the ClassicUO launcher lies and where its release archive, the
// game servers, the profile's and the play step's arguments, and the download of a missing ClassicUO
// launcher.

#include "common/BuildSettings.h"
#include "net/HttpClient.h"
#include "ui/PhotinoWindow.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher::game {

// How long the profile step may take: on the first run the ClassicUO launcher opens its window and
// waits for the player's credentials.
inline constexpr std::chrono::milliseconds kProfileStepLimit = std::chrono::minutes(5);

struct ClassicUoLauncher {
    std::filesystem::path executable;
    std::string kind; // of the release archive: "win", "linux", "osx"
};

// The ClassicUO launcher's executable below folder for the system this launcher was built for;
// nothing on any other system.
std::optional<ClassicUoLauncher> ClassicUoLauncherIn(const std::filesystem::path& folder);

// Where the release archive of that kind lies.
std::string ClassicUoDownloadAddress(const std::string& releaseHost, const std::string& kind);

// The REDODOruriz plugin's folder and library below the ClassicUO launcher's folder.
std::filesystem::path PluginFolder(const std::filesystem::path& launcherFolder);
std::filesystem::path PluginDllPath(const std::filesystem::path& launcherFolder);

struct GameServer {
    std::string profileName;
    std::string host;
    int port = 0;
};

// The live server or the test server.
GameServer SelectGameServer(bool live, const BuildSettings& settings);

// The ClassicUO launcher's arguments that store the profile and make it the default. The plugin is
// named only when it was installed since the last profile was stored and its library is there.
std::vector<std::string> ProfileParameters(const std::string& profileName, const std::string& server,
                                           int port, const std::string& uoFolder, bool pluginInstalled,
                                           const std::filesystem::path& pluginDll);

// The ClassicUO launcher's arguments that start the game with the stored profile.
std::vector<std::string> ProfileStartParameters(const std::string& profileName);

// Downloads the ClassicUO launcher's release archive, of at most sizeLimit bytes, and unpacks it into
// targetFolder. Every failure leaves as an exception (HttpError, ArchiveError, filesystem_error).
void DownloadClassicUO(ui::PhotinoWindow& window, net::HttpClient& client,
                       const std::filesystem::path& targetFolder, const std::string& downloadAddress,
                       std::uint64_t sizeLimit);

} // namespace launcher::game
