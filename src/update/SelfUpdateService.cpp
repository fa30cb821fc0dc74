/*
 * Runs one self-update from lookup to hand-over. UpdateLauncher asks the downloads API, picks the
 * newest archive for this platform and stops when its version equals the running one.
 * DownloadAndInstall settles the checksum algorithm and the signature rule, then downloads and
 * verifies. Install takes the update lock, repairs an earlier interrupted swap, unpacks into a
 * staging folder and asks the staged launcher its version. SwapAndStart renames the files into
 * place and hands over to the new process, undoing the swap when it cannot start. Expected
 * refusals send one line and return Stayed; a requested stop is rethrown instead of reported.
 */
#include "update/SelfUpdateService.h"

#include "common/Digest.h"
#include "common/FailureText.h"
#include "common/Failures.h"
#include "common/JsonRecords.h"
#include "common/Text.h"
#include "common/ZipExtraction.h"
#include "net/ArchiveDownload.h"
#include "net/HttpLoggingHandler.h"
#include "platform/System.h"
#include "protocol/PhotinoMessage.h"
#include "update/InterruptedUpdate.h"
#include "update/LauncherSwap.h"

#include <chrono>
#include <exception>
#include <iostream>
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
    // A bare throw rethrows the exception being handled, so this may only be called inside a catch
    // block; without a stop the caller goes on to report the failure.
    if (stop.stop_requested()) {
        throw;
    }
}

constexpr std::string_view kUnsignedRefusal =
    "Das Launcher-Update ist nicht gültig signiert und wird nicht installiert";

// False when the line of the failure was sent: what an earlier update left stays as it is, for the repair
// at a later start or a look by hand.
bool RepairEarlierUpdate(ui::PhotinoWindow& window, const fs::path& baseDirectory,
                         const platform::HeldLock& updateLock) {
    try {
        // The repair's notes go only to standard error; a thrown filesystem_error is the one case
        // that ends the update here.
        for (const auto& note : RepairInterruptedUpdate(baseDirectory, updateLock)) {
            std::cerr << "Unterbrochenes Launcher-Update: " << note << std::endl;
        }
        return true;
    } catch (const fs::filesystem_error&) {
        // When OutsideFailureText gives nothing, the line is sent with an empty reason.
        const auto message = OutsideFailureText(std::current_exception());
        SendLine(window, "Ein früheres Update lässt sich nicht zurücknehmen: " + message.value_or("") +
                             ". Update abgebrochen!");
        return false;
    }
}

} // namespace

// Trailing slashes of the website address are dropped before the API path is added, so the address
// yields the same path with or without them; the HTTP client gets the same stop token, so a stop
// cancels its requests.
SelfUpdateService::SelfUpdateService(const BuildSettings& settings, process::ProcessService& processes,
                                     std::stop_token stop, std::chrono::milliseconds versionQuestionLimit)
    : runningVersion_(settings.version),
      downloadsAddress_(WithoutTrailingSlashes(settings.websiteBaseAddress) + "/api/launcher-downloads"),
      releaseKeys_(ReleaseKeys::FromSetting(settings.releaseKeys)),
      archiveSizeLimit_(settings.updateArchiveDownloadLimit), versionQuestionLimit_(versionQuestionLimit),
      processes_(processes), stop_(stop),
      client_(net::MakeLoggingCurlHandler(settings.caBundle), std::string(), stop) {}

void SelfUpdateService::DisableSelfUpdate() {
    enabled_.store(false);
}

bool SelfUpdateService::SelfUpdateEnabled() const {
    return enabled_.load();
}

UpdateOutcome SelfUpdateService::UpdateLauncher(ui::PhotinoWindow& window, const fs::path& baseDirectory) {
    // The switch is checked first, so a disabled update makes no request at all.
    if (!SelfUpdateEnabled()) {
        SendLine(window, "Selbst-Update des Launchers wurde deaktiviert");
        return UpdateOutcome::Stayed;
    }
    SendLine(window, "Prüfe auf neue Launcher-Version");
    const auto platformWord = platform::ReleasePlatformWord();
    if (!platformWord) {
        SendLine(window, "Betriebssystem nicht erkannt! Bitte melden.");
        return UpdateOutcome::Stayed;
    }
    const auto answer = FetchLauncherDownloads(window);
    if (!answer) {
        return UpdateOutcome::Stayed;
    }
    const auto newest = NewestLauncherDownload(*answer, *platformWord);
    // An entry with no URL or an empty one counts as not found, the same as no entry for this
    // platform.
    if (!newest || newest->file.Url.value_or("").empty()) {
        SendLine(window, "Launcher für das aktuelle Betriebssystem nicht gefunden! Bitte den Fehler melden.");
        return UpdateOutcome::Stayed;
    }
    const std::string expected = newest->version.ToString();
    // Only equality is tested, so any other published version, a lower one included, leads to an
    // install.
    if (expected == runningVersion_) {
        SendLine(window, "Launcher liegt bereits in der erwarteten Version '" + expected + "' vor.");
        return UpdateOutcome::Stayed;
    }
    SendLine(window, "Führe Update auf Version '" + expected + "' durch...");
    return DownloadAndInstall(window, baseDirectory, answer->Algorithm, newest->file, expected);
}

// Nothing when the line of the failure was sent; an answer of JSON null reads as an answer without files.
std::optional<LauncherDownloadsResponse>
SelfUpdateService::FetchLauncherDownloads(ui::PhotinoWindow& window) {
    const auto report = [&window](const std::string& message) {
        SendLine(window, "Die Launcher-Downloads konnten nicht abgefragt werden: '" + message + "'");
    };
    try {
        const net::HttpResponse response = client_.Get(downloadsAddress_);
        // A non-success status is reported through RefusalMessage and returns nothing instead of
        // throwing.
        if (!response.IsSuccessStatusCode()) {
            report(net::RefusalMessage(response));
            return std::nullopt;
        }
        return ReadLauncherDownloads(response.body).value_or(LauncherDownloadsResponse{});
    } catch (const net::HttpCancelledError& error) {
        // A cancellation while no stop is requested is reported like any other HTTP failure.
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
                                                    const DownloadFile& file,
                                                    const std::string& expectedVersion) {
    SendLine(window, "Lade Update herunter...");
    // A missing algorithm and an unknown name both end here; a missing one shows in the line as an
    // empty name.
    const auto digest = algorithm ? DigestAlgorithmNamed(*algorithm) : std::nullopt;
    if (!digest) {
        SendLine(window,
                 "Unbekannter Prüfsummen-Algorithmus '" + algorithm.value_or("") + "'. Update abgebrochen!");
        return UpdateOutcome::Stayed;
    }
    if (releaseKeys_.Required() && file.Signature.value_or("").empty()) {
        SendLine(window, std::string(kUnsignedRefusal)); // no archive is worth fetching without one
        return UpdateOutcome::Stayed;
    }
    // Without keys the update goes on, noting on standard error that only the website's checksum
    // guards it.
    if (!releaseKeys_.Required()) {
        std::cerr
            << "Launcher-Updates sind nicht signiert: dieser Launcher wurde ohne RODAZUVAVI_RELEASE_KEYS "
               "gebaut und prüft das Update auf "
            << expectedVersion << " nur mit der Prüfsumme der Website." << std::endl;
    }
    // Without a checksum the archive is expected to have an empty one, which none has.
    const net::DigestCheck check{*digest, file.Checksum.value_or("")};
    const auto archive = Download(window, baseDirectory, file.Url.value_or(""), check);
    if (!archive) {
        return UpdateOutcome::Stayed;
    }
    // The signature is checked after the checksum, on the file on disk; a filesystem_error from
    // reading it is not caught here and passes out of UpdateLauncher.
    if (!SignatureVerifies(archive->File(), file)) {
        SendLine(window, std::string(kUnsignedRefusal));
        return UpdateOutcome::Stayed;
    }
    // The window may have closed during the download: then nothing is installed.
    ThrowIfStopRequested(stop_, "Das Selbst-Update");
    // archive stays in scope while Install runs, so the downloaded file's owner outlives the
    // unpacking.
    return Install(window, baseDirectory, archive->File(), expectedVersion);
}

bool SelfUpdateService::SignatureVerifies(const fs::path& archive, const DownloadFile& file) const {
    return !releaseKeys_.Required() || ArchiveSignedWith(releaseKeys_, archive, file.Signature.value_or(""));
}

// The archive in a file of the base directory, or nothing when the line of the failure was sent.
std::unique_ptr<net::DownloadedArchive> SelfUpdateService::Download(ui::PhotinoWindow& window,
                                                                    const fs::path& baseDirectory,
                                                                    const std::string& address,
                                                                    const net::DigestCheck& check) {
    const auto report = [&window](const std::string& message) {
        SendLine(window, "Der Download des Updates ist fehlgeschlagen: '" + message + "'");
    };
    // Retry notices of the download are forwarded to the window under the label "Launcher-Update".
    net::RetryLineObserver lines("Launcher-Update",
                                 [&window](const std::string& line) { SendLine(window, line); });
    try {
        // std::span(&check, 1) passes the single check as a one-element span without building a
        // container.
        return std::make_unique<net::DownloadedArchive>(client_, address, baseDirectory, archiveSizeLimit_,
                                                        std::span(&check, 1), &lines);
    } catch (const net::HttpChecksumMismatchError&) {
        SendLine(window, "Die Prüfsumme des Updates stimmt nicht überein. Update abgebrochen!");
    } catch (const net::HttpCancelledError& error) {
        RethrowWhenStopping(stop_);
        report(error.what());
    } catch (const net::HttpError& error) {
        report(error.what());
    }
    return nullptr;
}

UpdateOutcome SelfUpdateService::Install(ui::PhotinoWindow& window, const fs::path& baseDirectory,
                                         const fs::path& archive, const std::string& expectedVersion) {
    // The lock is held until Install returns, across repair, unpacking, check and swap; a second
    // launcher working in the same folder gets no lock and stops here.
    const auto lock = LockForUpdate(baseDirectory);
    if (!lock) {
        SendLine(window,
                 "Ein anderer Launcher in diesem Ordner installiert gerade ein Update. Update abgebrochen!");
        return UpdateOutcome::Stayed;
    }
    // The repair runs under the held lock and before the new staging folder is made, so what an
    // earlier swap left is settled first.
    if (!RepairEarlierUpdate(window, baseDirectory, *lock)) {
        return UpdateOutcome::Stayed;
    }
    SendLine(window, "Entpacke Update...");
    StagingFolder staging(baseDirectory);
    if (!Unpack(window, archive, staging.NewFiles())) {
        return UpdateOutcome::Stayed;
    }
    // The staged launcher is run and questioned before anything in the base directory moves, so a
    // refusal here leaves the running launcher untouched.
    if (const auto refusal =
            RefusalOfStagedLauncher(staging.NewFiles(), expectedVersion, versionQuestionLimit_, stop_)) {
        SendLine(window, *refusal);
        return UpdateOutcome::Stayed;
    }
    // The version question can wait up to its limit, so the stop is checked again before any file
    // is moved.
    ThrowIfStopRequested(stop_, "Das Selbst-Update");
    return SwapAndStart(window, baseDirectory, staging);
}

// False when the line of the failure was sent; nothing of the running launcher has been touched then.
bool SelfUpdateService::Unpack(ui::PhotinoWindow& window, const fs::path& archive, const fs::path& folder) {
    try {
        ExtractZipArchive(archive, folder);
        return true;
    } catch (...) {
        // Only failures that OutsideFailureText can put into words are reported; any other
        // exception is rethrown unchanged.
        const auto message = OutsideFailureText(std::current_exception());
        if (!message) {
            throw;
        }
        SendLine(window, "Das Update lässt sich nicht entpacken: " + *message + ". Update abgebrochen!");
        return false;
    }
}

UpdateOutcome SelfUpdateService::SwapAndStart(ui::PhotinoWindow& window, const fs::path& baseDirectory,
                                              StagingFolder& staging) {
    // Declared outside the try, so it lives for the whole method and its destructor runs at every
    // return or throw below, Keep's path included.
    LauncherSwap swap(baseDirectory, staging);
    try {
        swap.Install();
    } catch (const fs::filesystem_error&) {
        const auto message = OutsideFailureText(std::current_exception());
        SendLine(window, "Das Update ist fehlgeschlagen und wurde zurückgenommen: " + message.value_or(""));
        return UpdateOutcome::Stayed;
    }
    // The player has closed the launcher meanwhile: no new one opens, and the next login updates again.
    // The swap's end takes the installation back.
    ThrowIfStopRequested(stop_, "Das Selbst-Update");
    const std::vector<std::string> arguments{"--updated-from", runningVersion_, "--no-self-update"};
    // The executable path is made absolute, so it names the same file whatever working directory
    // the hand-over uses.
    const auto failure = processes_.HandOver(fs::absolute(baseDirectory / platform::LauncherExecutableName()),
                                             arguments, window);
    if (failure) {
        // Undo runs before the report, and each of its warnings follows the failure line on the
        // window.
        const auto warnings = swap.Undo();
        SendLine(window, "Der neue Launcher ließ sich nicht starten (" + *failure +
                             "); das Update wurde zurückgenommen.");
        for (const auto& warning : warnings) {
            SendLine(window, warning);
        }
        return UpdateOutcome::Stayed;
    }
    // Keep forgets the journal, so the destructor at return leaves the new files in place and the
    // hand-over stands.
    swap.Keep();
    return UpdateOutcome::HandedOver;
}

} // namespace launcher::update
