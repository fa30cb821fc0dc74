#pragma once

// The launcher keeps itself at the version the game world's website publishes: it looks up the newest
// archive for this system, and when its version differs from the running one (higher or lower), it
// downloads and verifies the archive, moves its own binaries out of the way, unpacks the archive over
// the base directory and starts the new launcher, which takes over.

#include "common/BuildSettings.h"
#include "net/ArchiveDownload.h"
#include "net/HttpClient.h"
#include "process/ProcessService.h"
#include "ui/PhotinoWindow.h"
#include "update/LauncherDownloads.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace launcher::update {

// How an update check ended: the launcher goes on (up to date, refused, failed), or a new launcher was
// started and this one's window is closing.
enum class UpdateOutcome { Stayed, HandedOver };

// Threading: UpdateLauncher runs one at a time (the login's busy flag sees to it); the switch may be
// read and turned off from any thread.
class SelfUpdateService {
public:
    // The launcher-downloads API lies at settings.websiteBaseAddress + "/api/launcher-downloads";
    // settings.version is the running version (may be empty). processes starts the new launcher and must
    // outlive the service. A stop requested through stop cancels every request of the service.
    SelfUpdateService(const BuildSettings& settings, process::ProcessService& processes,
                      std::stop_token stop);

    // Turns the self-update off for the rest of the process; nothing turns it on again.
    void DisableSelfUpdate();
    bool SelfUpdateEnabled() const;

    // Checks the website and, for another version, installs it into baseDirectory and restarts: the
    // window is then closed. Every step reports on the window; refusals of the website, the download,
    // the checksum and a failed installation (rolled back) end it with a line. Returns quietly, or
    // throws the cancellation, when the launcher is stopping. Other failures pass through.
    UpdateOutcome UpdateLauncher(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory);

    const std::string& LauncherDownloadsAddress() const { return downloadsAddress_; }

private:
    std::optional<LauncherDownloadsResponse> FetchLauncherDownloads(ui::PhotinoWindow& window);
    UpdateOutcome DownloadAndInstall(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory,
                                     const std::optional<std::string>& algorithm, const DownloadFile& file);
    std::unique_ptr<net::DownloadedArchive> Download(ui::PhotinoWindow& window,
                                                     const std::filesystem::path& baseDirectory,
                                                     const std::string& address,
                                                     const net::DigestCheck& check);
    UpdateOutcome Install(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory,
                          const std::filesystem::path& archive);
    UpdateOutcome StartNewLauncher(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory);

    std::string runningVersion_;
    std::string downloadsAddress_;
    process::ProcessService& processes_;
    std::stop_token stop_;
    net::HttpClient client_;
    std::atomic<bool> enabled_{true};
};

} // namespace launcher::update
