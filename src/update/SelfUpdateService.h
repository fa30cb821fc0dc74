#pragma once

// The launcher keeps itself at the version the game world's website publishes: it looks up the newest
// archive for this system, and when its version differs from the running one (higher or lower), it
// downloads and verifies the archive (checksum, and the operator's signature when the build names
// release keys), unpacks it into a staging folder, makes sure the new launcher runs and is of the
// announced version, swaps it in by renames and starts it, which takes over. Until the new launcher
// runs, every failure leaves the running launcher's files as they were.

#include "common/BuildSettings.h"
#include "net/ArchiveDownload.h"
#include "net/HttpClient.h"
#include "process/ProcessService.h"
#include "ui/PhotinoWindow.h"
#include "update/LauncherDownloads.h"
#include "update/ReleaseSignature.h"
#include "update/StagedLauncherCheck.h"
#include "update/StagingFolder.h"

#include <atomic>
#include <chrono>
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
    // settings.version is the running version (may be empty); settings.releaseKeys the keys updates must
    // be signed with; settings.updateArchiveDownloadLimit the most bytes its archive may have. processes
    // starts the new launcher and must outlive the service. A stop requested through stop cancels every
    // request of the service. versionQuestionLimit bounds the wait for the new launcher's answer to
    // "--version".
    SelfUpdateService(const BuildSettings& settings, process::ProcessService& processes, std::stop_token stop,
                      std::chrono::milliseconds versionQuestionLimit = kVersionQuestionLimit);

    // Turns the self-update off for the rest of the process; nothing turns it on again.
    void DisableSelfUpdate();
    bool SelfUpdateEnabled() const;

    // Checks the website and, for another version, installs it into baseDirectory and restarts: the
    // window is then closed. Every step reports on the window; refusals of the website, the download,
    // the checksum, the signature and the new launcher, and a failed installation (taken back) end it
    // with a line. When the launcher is stopping, an installation that had begun is taken back and the
    // cancellation is thrown. Other failures pass through.
    UpdateOutcome UpdateLauncher(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory);

    const std::string& LauncherDownloadsAddress() const { return downloadsAddress_; }

private:
    std::optional<LauncherDownloadsResponse> FetchLauncherDownloads(ui::PhotinoWindow& window);
    UpdateOutcome DownloadAndInstall(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory,
                                     const std::optional<std::string>& algorithm, const DownloadFile& file,
                                     const std::string& expectedVersion);
    bool SignatureVerifies(const std::filesystem::path& archive, const DownloadFile& file) const;
    std::unique_ptr<net::DownloadedArchive> Download(ui::PhotinoWindow& window,
                                                     const std::filesystem::path& baseDirectory,
                                                     const std::string& address,
                                                     const net::DigestCheck& check);
    UpdateOutcome Install(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory,
                          const std::filesystem::path& archive, const std::string& expectedVersion);
    bool Unpack(ui::PhotinoWindow& window, const std::filesystem::path& archive,
                const std::filesystem::path& folder);
    UpdateOutcome SwapAndStart(ui::PhotinoWindow& window, const std::filesystem::path& baseDirectory,
                               StagingFolder& staging);

    std::string runningVersion_;
    std::string downloadsAddress_;
    ReleaseKeys releaseKeys_;
    std::uint64_t archiveSizeLimit_;
    std::chrono::milliseconds versionQuestionLimit_;
    process::ProcessService& processes_;
    std::stop_token stop_;
    net::HttpClient client_;
    std::atomic<bool> enabled_{true};
};

} // namespace launcher::update
