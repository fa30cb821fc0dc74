#include "update/SelfUpdateService.h"

#include "common/Digest.h"
#include "common/FailureText.h"
#include "common/Failures.h"
#include "common/JsonRecords.h"
#include "common/Text.h"
#include "common/ZipExtraction.h"
#include "net/ArchiveDownload.h"
#include "net/HttpLoggingHandler.h"
#include "protocol/PhotinoMessage.h"
#include "update/ProtectedBinaries.h"

#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace launcher::update {

namespace fs = std::filesystem;
using protocol::SendLine;

namespace {

// A cancellation is the launcher stopping: the window is gone, nothing is reported.
void RethrowWhenStopping(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw;
    }
}

// On Linux and macOS the archive may not have recorded the executable's mode.
void MakeLauncherExecutable([[maybe_unused]] const fs::path& baseDirectory) {
#if !defined(_WIN32)
    const fs::path executable = fs::absolute(baseDirectory / LauncherExecutableName());
    if (fs::exists(executable)) {
        fs::permissions(executable,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
    }
#endif
}

} // namespace

SelfUpdateService::SelfUpdateService(const BuildSettings& settings, process::ProcessService& processes,
                                     std::stop_token stop)
    : runningVersion_(settings.version),
      downloadsAddress_(WithoutTrailingSlashes(settings.websiteBaseAddress) + "/api/launcher-downloads"),
      processes_(processes), stop_(stop),
      client_(net::MakeLoggingCurlHandler(settings.caBundle), std::string(), stop) {}

void SelfUpdateService::DisableSelfUpdate() {
    enabled_.store(false);
}

bool SelfUpdateService::SelfUpdateEnabled() const {
    return enabled_.load();
}

UpdateOutcome SelfUpdateService::UpdateLauncher(ui::PhotinoWindow& window, const fs::path& baseDirectory) {
    if (!SelfUpdateEnabled()) {
        SendLine(window, "Selbst-Update des Launchers wurde deaktiviert");
        return UpdateOutcome::Stayed;
    }
    SendLine(window, "Prüfe auf neue Launcher-Version");
    const auto platformWord = PlatformWord();
    if (!platformWord) {
        SendLine(window, "Betriebssystem nicht erkannt! Bitte melden.");
        return UpdateOutcome::Stayed;
    }
    const auto answer = FetchLauncherDownloads(window);
    if (!answer) {
        return UpdateOutcome::Stayed;
    }
    const auto newest = NewestLauncherDownload(*answer, *platformWord);
    if (!newest || newest->file.Url.value_or("").empty()) {
        SendLine(window, "Launcher für das aktuelle Betriebssystem nicht gefunden! Bitte den Fehler melden.");
        return UpdateOutcome::Stayed;
    }
    const std::string expected = newest->version.ToString();
    if (expected == runningVersion_) {
        SendLine(window, "Launcher liegt bereits in der erwarteten Version '" + expected + "' vor.");
        return UpdateOutcome::Stayed;
    }
    SendLine(window, "Führe Update auf Version '" + expected + "' durch...");
    return DownloadAndInstall(window, baseDirectory, answer->Algorithm, newest->file);
}

// Nothing when the line of the failure was sent; an answer of JSON null reads as an answer without files.
std::optional<LauncherDownloadsResponse>
SelfUpdateService::FetchLauncherDownloads(ui::PhotinoWindow& window) {
    const auto report = [&window](const std::string& message) {
        SendLine(window, "Die Launcher-Downloads konnten nicht abgefragt werden: '" + message + "'");
    };
    try {
        const net::HttpResponse response = client_.Get(downloadsAddress_);
        if (!response.IsSuccessStatusCode()) {
            report(net::RefusalMessage(response));
            return std::nullopt;
        }
        return ReadLauncherDownloads(response.body).value_or(LauncherDownloadsResponse{});
    } catch (const net::HttpCancelledError& error) {
        RethrowWhenStopping(stop_);
        report(error.what());
    } catch (const net::HttpError& error) {
        report(error.what());
    } catch (const json::JsonReadError& error) {
        report(error.what());
    }
    return std::nullopt;
}

UpdateOutcome SelfUpdateService::DownloadAndInstall(ui::PhotinoWindow& window, const fs::path& baseDirectory,
                                                    const std::optional<std::string>& algorithm,
                                                    const DownloadFile& file) {
    SendLine(window, "Lade Update herunter...");
    const auto digest = algorithm ? DigestAlgorithmNamed(*algorithm) : std::nullopt;
    if (!digest) {
        SendLine(window,
                 "Unbekannter Prüfsummen-Algorithmus '" + algorithm.value_or("") + "'. Update abgebrochen!");
        return UpdateOutcome::Stayed;
    }
    const net::DigestCheck check{*digest, file.Checksum.value_or("")};
    const auto archive = Download(window, baseDirectory, file.Url.value_or(""), check);
    if (!archive) {
        return UpdateOutcome::Stayed;
    }
    if (!file.Checksum || !archive->Result().digestsMatch) {
        SendLine(window, "Die Prüfsumme des Updates stimmt nicht überein. Update abgebrochen!");
        return UpdateOutcome::Stayed;
    }
    // The window may have closed during the download: then nothing is installed.
    ThrowIfStopRequested(stop_, "Das Selbst-Update");
    return Install(window, baseDirectory, archive->File());
}

// The archive in a file of the base directory, or nothing when the line of the failure was sent.
std::unique_ptr<net::DownloadedArchive> SelfUpdateService::Download(ui::PhotinoWindow& window,
                                                                    const fs::path& baseDirectory,
                                                                    const std::string& address,
                                                                    const net::DigestCheck& check) {
    const auto report = [&window](const std::string& message) {
        SendLine(window, "Der Download des Updates ist fehlgeschlagen: '" + message + "'");
    };
    net::RetryLineObserver lines("Launcher-Update",
                                 [&window](const std::string& line) { SendLine(window, line); });
    try {
        return std::make_unique<net::DownloadedArchive>(client_, address, baseDirectory, std::span(&check, 1),
                                                        &lines);
    } catch (const net::HttpCancelledError& error) {
        RethrowWhenStopping(stop_);
        report(error.what());
    } catch (const net::HttpError& error) {
        report(error.what());
    }
    return nullptr;
}

UpdateOutcome SelfUpdateService::Install(ui::PhotinoWindow& window, const fs::path& baseDirectory,
                                         const fs::path& archive) {
    {
        UpdateBackups backups(window);
        for (const auto name : ProtectedBinaryNames()) {
            backups.Backup(baseDirectory / name);
        }
        SendLine(window, "Entpacke Update...");
        try {
            ExtractZipArchive(archive, baseDirectory);
            MakeLauncherExecutable(baseDirectory);
        } catch (...) {
            if (backups.Empty()) {
                throw;
            }
            // The running launcher's files go back in place, so the next start finds them.
            backups.RestoreAll();
            const auto message = OutsideFailureText(std::current_exception());
            if (!message) {
                throw;
            }
            SendLine(window, "Das Update ist fehlgeschlagen und wurde zurückgenommen: " + *message);
            return UpdateOutcome::Stayed;
        }
    }
    return StartNewLauncher(window, baseDirectory);
}

UpdateOutcome SelfUpdateService::StartNewLauncher(ui::PhotinoWindow& window, const fs::path& baseDirectory) {
    const std::vector<std::string> arguments{"--updated-from", runningVersion_, "--no-self-update"};
    // The start reports its own failure on the window, which then stays open.
    const bool started = processes_.StartProcess(fs::absolute(baseDirectory / LauncherExecutableName()),
                                                 arguments, &window, false, std::chrono::milliseconds{0});
    return started ? UpdateOutcome::HandedOver : UpdateOutcome::Stayed;
}

} // namespace launcher::update
