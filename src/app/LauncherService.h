#pragma once

// The launcher's central object: owns every service and turns each page message into actions.
//
// Threading: HandleUiMessage runs on a worker thread per message; runs may overlap. The window is
// reached only through its thread-safe operations.

#include "cloud/NextcloudService.h"
#include "common/BuildSettings.h"
#include "log/LogService.h"
#include "net/HttpClient.h"
#include "state/ConfigurationService.h"
#include "ui/PhotinoMessage.h"
#include "ui/PhotinoWindow.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace launcher::app {

class LauncherService {
public:
    // Takes the base directory, builds the general HTTP client, empties "log.txt" and makes it the
    // process-wide log, then creates the services.
    LauncherService(std::filesystem::path baseDirectory, BuildSettings settings);
    ~LauncherService();
    LauncherService(const LauncherService&) = delete;
    LauncherService& operator=(const LauncherService&) = delete;

    void HandleUiMessage(ui::PhotinoWindow& window, const ui::PhotinoMessage& message);
    void WriteToLog(const std::string& category, const std::string& text);

    bool AssertFolders(const state::LauncherConfig& config, ui::PhotinoWindow& window);
    bool AssertFolder(const std::optional<std::string>& path, const std::string& label,
                      ui::PhotinoWindow& window);

    // Releases the general HTTP client, then flushes and closes the log.
    void Dispose();

    const std::filesystem::path& BaseDirectory() const { return baseDirectory_; }
    const BuildSettings& Settings() const { return settings_; }
    state::ConfigurationService& Configuration() { return configuration_; }
    cloud::NextcloudService& Cloud() { return *cloud_; }

    // Ends the waits of running work (a sign-in waiting for the browser) so the process can end.
    void CancelWaits();

private:
    void HandleReady(ui::PhotinoWindow& window);
    void HandleConfiguration(ui::PhotinoWindow& window, const ui::PhotinoMessage& message);
    void HandleMoveWindow(ui::PhotinoWindow& window, const ui::PhotinoMessage& message);

    std::filesystem::path baseDirectory_;
    BuildSettings settings_;
    std::unique_ptr<net::HttpClient> generalHttpClient_;
    std::shared_ptr<LogService> log_;
    state::ConfigurationService configuration_;
    std::unique_ptr<cloud::NextcloudService> cloud_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> pluginInstalled_{false};
};

} // namespace launcher::app
