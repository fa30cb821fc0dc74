#pragma once

// The launcher's central object: owns every service and turns each page message into actions.
//
// Threading: HandleUiMessage runs on a worker thread per message; runs may overlap. The window is
// reached only through its thread-safe operations.
//
// Stopping: the service owns the one stop source of the launcher. Every service, request and wait gets
// its token; closing the window requests the stop, which cancels what still runs (a cancelled step
// raises OperationCancelled or net::HttpCancelledError).

#include "cloud/NextcloudService.h"
#include "common/BuildSettings.h"
#include "forum/ForumService.h"
#include "game/GameStart.h"
#include "log/LogService.h"
#include "net/HttpClient.h"
#include "process/ProcessService.h"
#include "protocol/PhotinoMessage.h"
#include "state/ConfigurationService.h"
#include "ui/PhotinoWindow.h"
#include "update/SelfUpdateService.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace launcher::app {

class LauncherService {
public:
    // Takes the base directory, builds the general HTTP client, empties "log.txt" and makes it the
    // process-wide log, then creates the services.
    // loginOptions: how the sign-in reaches the player's browser (tests play the browser).
    LauncherService(std::filesystem::path baseDirectory, BuildSettings settings,
                    cloud::LoginOptions loginOptions = {});
    ~LauncherService();
    LauncherService(const LauncherService&) = delete;
    LauncherService& operator=(const LauncherService&) = delete;

    void HandleUiMessage(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message);
    void WriteToLog(const std::string& category, const std::string& text);

    bool AssertFolders(const state::LauncherConfig& config, ui::PhotinoWindow& window);
    bool AssertFolder(const std::optional<std::string>& path, const std::string& label,
                      ui::PhotinoWindow& window);
    // False, with the configuration's refusal line, for a folder the launcher must never manage: the
    // file-system root, the player's home, the base directory or a folder that holds it.
    bool IsSafeToManage(const std::filesystem::path& folder, const std::string& label,
                        ui::PhotinoWindow& window);

    // The game start on the live server or the test server: the ClassicUO launcher is installed when
    // missing, stores the profile of the chosen server, then plays it, which closes the window.
    // profileStepLimit bounds the wait for the ClassicUO launcher to store the profile.
    void DoStartUO(ui::PhotinoWindow& window, bool live,
                   std::chrono::milliseconds profileStepLimit = game::kProfileStepLimit);
    // The steps of the game start. The plugin's library below the ClassicUO launcher's folder.
    std::filesystem::path GetPluginDllPath();
    // The arguments that store the profile; they name the plugin only when it was newly installed and
    // its library is there.
    std::vector<std::string> BuildVarnholmProfileParameters(const std::string& profileName,
                                                            const std::string& server, int port);
    // The arguments that play the stored profile.
    std::vector<std::string> BuildVarnholmProfileStartParameters(const std::string& profileName);
    // Downloads the ClassicUO launcher's release archive and unpacks it into targetFolder.
    void DownloadClassicUO(ui::PhotinoWindow& window, const std::filesystem::path& targetFolder,
                           const std::string& downloadAddress);
    // Brings the REDODOruriz plugin to its latest release; failures become a line (see
    // game/PluginUpdate.h).
    void UpdatePlugin(ui::PhotinoWindow& window);

    // Runs work in the background, counted like the run of a page message.
    using RunStarter = std::function<void(std::function<void()> work)>;
    // The window is closing: tells the player that the sign-out runs and starts it as a run of its own,
    // without waiting for it.
    void HandleClosing(ui::PhotinoWindow& window, const RunStarter& startRun);
    // True while a login's self-update or file synchronisation runs.
    bool Busy() const { return busy_; }

    // Requests the stop, cancels the requests still running on the general HTTP client and lets go of
    // it (a run that still holds it keeps it alive until it is done), then flushes and closes the log.
    void Dispose();

    const std::filesystem::path& BaseDirectory() const { return baseDirectory_; }
    const BuildSettings& Settings() const { return settings_; }
    state::ConfigurationService& Configuration() { return configuration_; }
    cloud::NextcloudService& Cloud() { return *cloud_; }
    process::ProcessService& Processes() { return processes_; }
    update::SelfUpdateService& SelfUpdate() { return selfUpdate_; }
    forum::ForumService& Forum() { return forum_; }
    // The general HTTP client for downloads outside the cloud; empty once disposed. A run keeps the
    // pointer for as long as it uses the client.
    std::shared_ptr<net::HttpClient> GeneralHttpClient() const;

    // Asks every run, request and wait to end; runs started afterwards end at their first request.
    void RequestStop() { stop_.request_stop(); }
    std::stop_token StopToken() const { return stop_.get_token(); }

private:
    void HandleReady(ui::PhotinoWindow& window);
    void HandleConfiguration(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message);
    void HandleMoveWindow(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message);
    void HandleStart(ui::PhotinoWindow& window, const protocol::PhotinoMessage& message);
    // hashEveryFile: the full check of "Dateien prüfen", which reads every client file.
    void HandleLogin(ui::PhotinoWindow& window, bool hashEveryFile);
    // The ClassicUO launcher's folder, absolute.
    std::filesystem::path ClassicUoLauncherFolder();

    std::stop_source stop_; // first: every member below may hold its token
    std::filesystem::path baseDirectory_;
    BuildSettings settings_;
    // Stopped by the launcher's stop and by Dispose.
    std::stop_source generalHttpClientStop_;
    std::stop_callback<std::function<void()>> generalHttpClientFollowsStop_;
    mutable std::mutex generalHttpClientMutex_;
    std::shared_ptr<net::HttpClient> generalHttpClient_;
    std::shared_ptr<LogService> log_;
    state::ConfigurationService configuration_;
    std::unique_ptr<cloud::NextcloudService> cloud_;
    process::ProcessService processes_; // before the self-update, which restarts through it
    update::SelfUpdateService selfUpdate_;
    forum::ForumService forum_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> pluginInstalled_{false};
};

} // namespace launcher::app
