#include "sync/ClientUpdateRun.h"

#include "common/Digest.h"
#include "common/Failures.h"
#include "common/FileReplacement.h"
#include "common/ParallelRunner.h"
#include "common/Text.h"
#include "net/Download.h"
#include "net/Url.h"
#include "platform/FolderLock.h"
#include "platform/PathText.h"
#include "protocol/PhotinoMessage.h"
#include "sync/DownloadProgress.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <vector>

namespace launcher::sync {

using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;

// What the workers of one run note down together.
struct RunRecord {
    std::mutex mutex;
    // The full, normalised paths of the target files handled in this run.
    std::unordered_set<std::string> managed;
    // Parts of downloads that a later run may continue.
    std::set<std::filesystem::path> keptParts;
    std::atomic<int> notUpToDate{0};

    void Managed(std::string path) {
        const std::scoped_lock lock(mutex);
        managed.insert(std::move(path));
    }
    void KeptPart(std::filesystem::path part) {
        const std::scoped_lock lock(mutex);
        keptParts.insert(std::move(part));
    }
};

namespace {

const std::string kRemovedFolderName = "REMOVED";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kTemporarySuffix = ".tmp";
// 128 bits of a digest: no two files of a folder meet on one. With the stem cut like the safe writer's,
// a part's name stays within the usual limit of 255 bytes.
constexpr std::size_t kPartKeyLength = 32;
const std::string kStoppedWhat = "Der Dateiabgleich wurde";

// A name the cloud gives a file or folder is one plain name: nothing that climbs, roots, or hides a
// further folder in it.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

bool IsPlainRelativeFolder(std::string_view relativeFolder) {
    if (relativeFolder.empty()) {
        return true;
    }
    std::size_t start = 0;
    while (start <= relativeFolder.size()) {
        const auto end = std::min(relativeFolder.find('/', start), relativeFolder.size());
        if (!IsPlainName(relativeFolder.substr(start, end - start))) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool AllOf(std::string_view text, bool (*accepted)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), accepted);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLowerHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f');
}

// ".<stem>.<key><suffix>" taken apart: the stem is the (shortened) name of the file that the hidden
// file was made for. Nothing when the name is not of that form.
struct HiddenName {
    std::string_view stem;
    std::string_view key;
};

std::optional<HiddenName> SplitHiddenName(std::string_view name, std::string_view suffix) {
    if (!name.starts_with('.') || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const std::string_view withoutSuffix = name.substr(0, name.size() - suffix.size());
    const auto dot = withoutSuffix.rfind('.');
    if (dot == std::string_view::npos || dot < 2) {
        return std::nullopt;
    }
    return HiddenName{withoutSuffix.substr(1, dot - 1), withoutSuffix.substr(dot + 1)};
}

bool IsPartKey(std::string_view key) {
    return key.size() == kPartKeyLength && AllOf(key, IsLowerHexDigit);
}

// "<process id>-<counter>", as the safe writer numbers its temporary files.
bool IsTemporaryKey(std::string_view key) {
    const auto dash = key.find('-');
    return dash != std::string_view::npos && AllOf(key.substr(0, dash), IsDigit) &&
           AllOf(key.substr(dash + 1), IsDigit);
}

// The stem of a name the launcher gives a temporary file or a part; nothing for any other name.
std::optional<std::string_view> LeftoverStem(std::string_view name) {
    if (const auto part = SplitHiddenName(name, kPartSuffix); part && IsPartKey(part->key)) {
        return part->stem;
    }
    if (const auto temporary = SplitHiddenName(name, kTemporarySuffix);
        temporary && IsTemporaryKey(temporary->key)) {
        return temporary->stem;
    }
    return std::nullopt;
}

// Where the launcher keeps temporary files and parts for the run's files: each file's folder joined
// with the stem those names carry.
std::set<std::filesystem::path> LeftoverOwners(const std::unordered_set<std::string>& managed) {
    std::set<std::filesystem::path> owners;
    for (const auto& target : managed) {
        const auto file = platform::PathFromUtf8(target);
        owners.insert(file.parent_path() / platform::PathFromUtf8(TemporaryNameStem(file)));
    }
    return owners;
}

// A temporary file or a part that the launcher made for one of the run's files, beside it. A file of
// such a name anywhere else, or for a file the cloud does not list, is not known to be the launcher's.
// The owners are gathered from the run's files at the first name of that form: most runs meet none.
bool IsLeftoverOfTheRun(const std::filesystem::path& file, const std::unordered_set<std::string>& managed,
                        std::optional<std::set<std::filesystem::path>>& owners) {
    const std::string name = platform::Utf8FromPath(file.filename());
    const auto stem = LeftoverStem(name);
    if (!stem) {
        return false;
    }
    if (!owners) {
        owners = LeftoverOwners(managed);
    }
    return owners->contains(file.parent_path() / platform::PathFromUtf8(*stem));
}

// The character data of a property's markup: the five predefined entities decoded.
std::string XmlText(std::string_view markup) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
    std::string text;
    for (std::size_t at = 0; at < markup.size();) {
        const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities), [&](const auto& e) {
            return markup.substr(at).starts_with(e.first);
        });
        if (entity != std::end(kEntities)) {
            text += entity->second;
            at += entity->first.size();
        } else {
            text += markup[at++];
        }
    }
    return std::string(Trim(text));
}

std::string ListedEtag(const net::DavResource& resource) {
    const auto* property = resource.FindProperty(net::kDavNamespace, "getetag");
    return property ? XmlText(property->value) : std::string();
}

std::optional<std::uint64_t> ListedSize(const net::DavResource& resource) {
    const auto* property = resource.FindProperty(net::kDavNamespace, "getcontentlength");
    if (!property) {
        return std::nullopt;
    }
    const std::string text = XmlText(property->value);
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size() ? std::optional(size) : std::nullopt;
}

void SendFileCount(ui::PhotinoWindow& window, std::int32_t count) {
    protocol::Send(window, PhotinoMessage{PhotinoMessageType::FILECOUNT, count, std::nullopt, std::nullopt});
}

struct ListedFiles {
    std::int32_t files = 0;
    std::uint64_t bytes = 0;
};

// The files of the listing and their listed sizes added up, for the page's count and progress.
ListedFiles CountListedFiles(RemoteListing listing, const std::stop_token& stop) {
    ListedFiles listed;
    while (const auto item = listing.Next()) {
        ThrowIfStopRequested(stop, kStoppedWhat);
        ++listed.files;
        listed.bytes += ListedSize(item->resource).value_or(0);
    }
    return listed;
}

void SendNotUpToDateCount(ui::PhotinoWindow& window, int failed) {
    if (failed > 0) {
        protocol::SendLine(window, failed == 1 ? "1 Datei konnte nicht abgeglichen werden"
                                               : std::to_string(failed) +
                                                     " Dateien konnten nicht abgeglichen werden");
    }
}

void SendCurrentFile(ui::PhotinoWindow& window, const std::string& file) {
    protocol::Send(window, PhotinoMessage{PhotinoMessageType::CURRENTFILE, 1, std::nullopt, file});
}

// A listing request waits on the line, not on a processor: over a line with a round trip of 20 ms, two
// requests at a time leave a listing of a hundred folders waiting a second for each walk. So a machine
// with few processors still keeps a few requests in flight; a server sees no more connections from the
// run than from a browser.
constexpr unsigned kLeastListingRequestsInFlight = 4;

unsigned ListingRequestsInFlight() {
    return std::max(HardwareWorkers(), kLeastListingRequestsInFlight);
}

// The run's lock on the client folder; nothing, after a line for the player, when another launcher
// holds it or when its name leads to no plain file.
std::unique_ptr<platform::HeldLock> LockClientFolder(ui::PhotinoWindow& window,
                                                     const std::filesystem::path& ultimaOnlineFolder) {
    const auto file = ultimaOnlineFolder / kSyncLockFileName;
    try {
        auto lock = platform::TryLockFile(file);
        if (!lock) {
            protocol::SendLine(window,
                               "Der Client-Ordner wird gerade von einem anderen Launcher abgeglichen");
        }
        return lock;
    } catch (const platform::LockFileNotPlainError&) {
        // Put there by someone else: removing it by its name could take a second launcher's fresh lock
        // file instead, and the player should know that the folder was tampered with.
        protocol::SendLine(window,
                           "Der Client-Ordner wird nicht abgeglichen: Die Sperrdatei '" +
                               platform::Utf8FromPath(file) +
                               "' ist keine gewöhnliche Datei (etwa ein Verweis). Bitte diesen Eintrag "
                               "entfernen!");
        return nullptr;
    }
}

// The permission bits a replacement of target takes over: the old file's, so a file the player made
// read-only stays read-only.
std::optional<std::filesystem::perms> PermissionsToKeep(const std::filesystem::path& target) {
    std::error_code error;
    const auto status = std::filesystem::status(target, error);
    if (error || !std::filesystem::is_regular_file(status)) {
        return std::nullopt;
    }
    return status.permissions();
}

} // namespace

bool IsDownloadPartName(std::string_view name) {
    const auto part = SplitHiddenName(name, kPartSuffix);
    return part && IsPartKey(part->key);
}

bool IsTemporaryFileName(std::string_view name) {
    const auto temporary = SplitHiddenName(name, kTemporarySuffix);
    return temporary && IsTemporaryKey(temporary->key);
}

bool IsLauncherOwnFileName(std::string_view name) {
    return name == kSyncLockFileName || IsDownloadPartName(name) || IsTemporaryFileName(name);
}

// The key covers the file's whole path below the client folder and the ETag, so files whose names
// are cut to the same stem still get parts of their own.
std::filesystem::path DownloadPartPath(const std::filesystem::path& target, std::string_view relativeFolder,
                                       const std::string& etag) {
    const std::string name = platform::Utf8FromPath(target.filename());
    // Texts here are appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "a" + "/" + "b"
    // when optimising.
    std::string relativePath(relativeFolder);
    if (!relativePath.empty()) {
        relativePath += '/';
    }
    relativePath += name;
    // No name holds a NUL byte, so path and ETag never run into each other.
    constexpr char kSeparator = '\0';
    StreamingDigest digest(DigestAlgorithm::Sha256);
    digest.Update(relativePath);
    digest.Update(std::span(&kSeparator, 1));
    digest.Update(etag);
    std::string partName(".");
    partName += TemporaryNameStem(target);
    partName += '.';
    partName += digest.HexValue().substr(0, kPartKeyLength);
    partName += kPartSuffix;
    return target.parent_path() / platform::PathFromUtf8(partName);
}

ClientUpdateRun::ClientUpdateRun(ui::PhotinoWindow& window, const net::WebDavClient& webDav,
                                 ListingSource listing, std::stop_token stop, LocalFileChecks checks)
    : window_(window), webDav_(webDav), listing_(std::move(listing)), stop_(std::move(stop)),
      checks_(std::move(checks)) {}

// What the listing passes over is told to the player once, by the walk that handles the files; the
// counting walk before it writes it to standard error only.
RemoteListing ClientUpdateRun::Listing(const std::string& folderPath, bool toThePlayer) const {
    ListingReporter report;
    if (toThePlayer) {
        report = [this](const std::string& line) { protocol::SendLine(window_, line); };
    }
    return listing_(folderPath, std::move(report), ListingRequestsInFlight());
}

void ClientUpdateRun::Run(const std::string& folderPath, const std::filesystem::path& ultimaOnlineFolder) {
    std::filesystem::create_directories(ultimaOnlineFolder);
    const auto lock = LockClientFolder(window_, ultimaOnlineFolder);
    if (!lock) {
        return;
    }
    std::future<void> indexLoaded;
    if (checks_.indexFile) {
        index_.emplace(ultimaOnlineFolder);
        if (!checks_.hashEveryFile) {
            // Read while the listing is counted: the files' handling is the first to need it.
            indexLoaded = std::async(std::launch::async, [this] { index_->Load(*checks_.indexFile); });
        }
    }
    try {
        RunLocked(folderPath, ultimaOnlineFolder, indexLoaded);
    } catch (...) {
        if (indexLoaded.valid()) {
            indexLoaded.wait();
        }
        SaveIndex(false);
        throw;
    }
    SaveIndex(true);
}

// What was verified is kept whatever became of the run; a file that cannot be written costs the next
// run its reading, nothing more, so it is told on standard error only.
void ClientUpdateRun::SaveIndex(bool completed) const {
    if (!index_) {
        return;
    }
    try {
        index_->Save(*checks_.indexFile, !completed && !checks_.hashEveryFile);
    } catch (const std::exception& failure) {
        std::cerr << (std::string("Der Index der geprüften Dateien konnte nicht geschrieben werden: ") +
                      failure.what() + "\n")
                  << std::flush;
    }
}

void ClientUpdateRun::RunLocked(const std::string& folderPath,
                                const std::filesystem::path& ultimaOnlineFolder,
                                std::future<void>& indexLoaded) {
    const auto listed = CountListedFiles(Listing(folderPath, false), stop_);
    if (indexLoaded.valid()) {
        indexLoaded.get();
    }
    SendFileCount(window_, listed.files);
    RunRecord record;
    HandleListedFiles(Listing(folderPath, true), ultimaOnlineFolder, listed.bytes, record);
    CleanUpFolder(ultimaOnlineFolder, record);
    protocol::SendLine(window_, "Dateiabgleich abgeschlossen");
    SendNotUpToDateCount(window_, record.notUpToDate);
}

// Hands the listed files to the workers, as many as the machine has hardware threads. The first failure
// ends the taking of files; the files in hand are finished and the failure is thrown once they are.
void ClientUpdateRun::HandleListedFiles(RemoteListing listing,
                                        const std::filesystem::path& ultimaOnlineFolder,
                                        std::uint64_t totalBytes, RunRecord& record) {
    DownloadProgress progress(window_, totalBytes);
    // The downloads reach the disk together once the workers are done instead of one by one; a file a
    // crash damages before that is found different by the next run.
    const auto finishDownloads = [&] {
        SyncFileSystem(ultimaOnlineFolder);
        progress.Finish();
    };
    try {
        RunInParallel(
            ParallelWork{.workers = HardwareWorkers(), .stop = stop_, .stoppedWhat = kStoppedWhat},
            [&listing] { return listing.Next(); },
            [&](const ListingItem& item) {
                if (auto target = HandleListedFile(ultimaOnlineFolder, item, progress, record)) {
                    record.Managed(std::move(*target));
                }
            });
    } catch (...) {
        finishDownloads();
        throw;
    }
    finishDownloads();
}

std::optional<std::string> ClientUpdateRun::HandleListedFile(const std::filesystem::path& ultimaOnlineFolder,
                                                             const ListingItem& item,
                                                             DownloadProgress& progress, RunRecord& record) {
    const std::string name = GetResourceName(item.resource);
    const std::string shownName = (item.relativeFolder.empty() ? "" : item.relativeFolder + "/") + name;
    // The launcher's texts are UTF-8: such a name could be neither shown nor stored as what it is, and
    // an overlong form may even spell "/" or "..". The line reaches the page with U+FFFD in its place.
    if (!IsUtf8(shownName)) {
        protocol::SendLine(window_,
                           "Eintrag der Cloud trägt einen Namen, der kein gültiges UTF-8 ist, und wird "
                           "übersprungen: '" +
                               shownName + "'");
        return std::nullopt;
    }
    if (!IsPlainName(name) || !IsPlainRelativeFolder(item.relativeFolder)) {
        protocol::SendLine(window_,
                           "Eintrag der Cloud liegt außerhalb des Client-Ordners und wird übersprungen: '" +
                               shownName + "'");
        return std::nullopt;
    }
    if (IsLauncherOwnFileName(name)) {
        protocol::SendLine(window_,
                           "Eintrag der Cloud trägt einen Namen, den der Launcher für sich verwendet, und "
                           "wird übersprungen: '" +
                               shownName + "'");
        return std::nullopt;
    }
    const auto targetFolder =
        (ultimaOnlineFolder / platform::PathFromUtf8(item.relativeFolder)).lexically_normal();
    const auto targetFile = (targetFolder / platform::PathFromUtf8(name)).lexically_normal();
    const std::string target = platform::Utf8FromPath(targetFile);
    const std::string desired = ExtractDesiredChecksum(item.resource);
    const std::uint64_t listedSize = ListedSize(item.resource).value_or(0);

    bool download = true;
    if (const LookedAtFile local = LookAt(targetFile); local.exists) {
        download = !EqualsIgnoringCase(desired, LocalSha1(shownName, targetFile, local));
        if (download) {
            protocol::SendLine(window_, "Datei ist unterschiedlich, lade herunter: " + target);
        }
    } else {
        protocol::SendLine(window_, "Datei nicht vorhanden, lade herunter: " + target);
    }
    if (download) {
        std::filesystem::create_directories(targetFolder);
        const auto fetched = FetchFile(item, targetFile, desired, progress, record);
        switch (fetched.outcome) {
        case FetchOutcome::Downloaded:
            RecordDownload(shownName, targetFile, desired);
            protocol::SendLine(window_, "Datei heruntergeladen: " + target);
            break;
        case FetchOutcome::Refused:
            ++record.notUpToDate;
            protocol::SendLine(window_, "Datei konnte nicht heruntergeladen werden (" +
                                            std::to_string(fetched.status) + "): " + target);
            break;
        case FetchOutcome::ChecksumMismatch:
            ++record.notUpToDate;
            protocol::SendLine(window_, "Prüfsumme der heruntergeladenen Datei stimmt nicht: " + target);
            break;
        case FetchOutcome::NotAsListed:
            ++record.notUpToDate;
            protocol::SendLine(window_, "Datei wurde nicht wie gelistet geliefert: " + target);
            break;
        }
    }
    progress.FileHandled(listedSize);
    SendCurrentFile(window_, target);
    return target;
}

// The clock is read before the file is looked at, so an entry never claims a time later than what it saw.
// With an index, the one look that the index needs also tells whether the file is there; a name that is
// no regular file is looked at once more.
ClientUpdateRun::LookedAtFile ClientUpdateRun::LookAt(const std::filesystem::path& file) const {
    LookedAtFile looked{.lookedAt = NanosecondsNow(), .information = std::nullopt, .exists = false};
    if (index_) {
        std::error_code unknown;
        looked.information = platform::InformationOf(file, unknown);
    }
    looked.exists = looked.information || std::filesystem::exists(file);
    return looked;
}

// The SHA-1 of a client file: from the index while its entry still fits the file, otherwise read from the
// file and recorded.
std::string ClientUpdateRun::LocalSha1(const std::string& relativePath, const std::filesystem::path& file,
                                       const LookedAtFile& looked) {
    const auto& before = looked.information;
    if (before && !checks_.hashEveryFile) {
        if (auto known = index_->TrustedSha1(relativePath, *before)) {
            return std::move(*known);
        }
    }
    std::uint64_t bytesRead = 0;
    std::string sha1;
    try {
        sha1 = CalculateFileChecksum(file, bytesRead);
    } catch (...) {
        CountRead(bytesRead);
        throw;
    }
    CountRead(bytesRead);
    if (before) {
        index_->Record(relativePath,
                       VerifiedFile{.file = *before, .sha1 = sha1, .recorded = looked.lookedAt});
    }
    return sha1;
}

void ClientUpdateRun::CountRead(std::uint64_t bytes) const {
    if (checks_.reads) {
        checks_.reads->bytes += bytes;
        ++checks_.reads->filesOpened;
    }
}

// A download replaced the file only after its bytes matched the listed SHA-1 as they streamed: that is
// the file's SHA-1. Written just now, the entry is unsure, so the next run still hashes the file once.
void ClientUpdateRun::RecordDownload(const std::string& relativePath, const std::filesystem::path& file,
                                     const std::string& sha1) {
    if (!index_ || sha1.empty()) {
        return;
    }
    const std::int64_t lookedAt = NanosecondsNow();
    std::error_code unknown;
    if (const auto now = platform::InformationOf(file, unknown)) {
        index_->Record(relativePath, VerifiedFile{.file = *now, .sha1 = sha1, .recorded = lookedAt});
    }
}

// A listed SHA-1 is checked on the bytes as they stream, and a listed size bounds the body: it ends as
// soon as it grows beyond that size, before the extra bytes reach the disk. A body that does not match
// never replaces the file and is fetched once more from the first byte, and a second mismatch leaves the
// old file for the next run. An answer of another range or size than asked for has already been
// fetched once more from the first byte by the download itself.
ClientUpdateRun::Fetched ClientUpdateRun::FetchFile(const ListingItem& item,
                                                    const std::filesystem::path& targetFile,
                                                    const std::string& desired, DownloadProgress& progress,
                                                    RunRecord& record) {
    if (item.resource.href.empty()) {
        throw net::UriFormatError("Die Cloud nennt für eine Datei keine Adresse (uri)");
    }
    const std::string etag = ListedEtag(item.resource);
    const auto part =
        etag.empty() ? std::nullopt : std::optional(DownloadPartPath(targetFile, item.relativeFolder, etag));
    const auto permissions = PermissionsToKeep(targetFile);
    net::DownloadRequest request;
    request.uri = webDav_.RequestTarget(item.resource.href);
    request.headers = {{"Translate", "f"}};
    request.validator = etag.empty() ? std::nullopt : std::optional(etag);
    request.expectedSize = ListedSize(item.resource);
    std::vector<net::DigestCheck> checks;
    if (!desired.empty()) {
        checks.push_back({DigestAlgorithm::Sha1, desired});
    }
    const std::string target = platform::Utf8FromPath(targetFile);
    FetchOutcome mismatch = FetchOutcome::ChecksumMismatch;
    for (int fetch = 1; fetch <= 2; ++fetch) {
        FileProgressObserver observer(progress, target,
                                      [this](const std::string& line) { protocol::SendLine(window_, line); });
        std::optional<net::FileSink> sink;
        if (part && fetch == 1) {
            sink.emplace(targetFile, *part, permissions, Durability::Deferred);
        } else {
            sink.emplace(targetFile, permissions, Durability::Deferred);
        }
        try {
            const auto result = net::Download(webDav_.Client(), request, *sink, checks, &observer);
            sink->Commit();
            return {FetchOutcome::Downloaded, result.head.statusCode};
        } catch (const net::HttpChecksumMismatchError&) {
            mismatch = FetchOutcome::ChecksumMismatch;
            continue;
        } catch (const net::HttpStatusError& refusal) {
            return {FetchOutcome::Refused, refusal.StatusCode()};
        } catch (const net::HttpBodyTooLargeError&) {
            mismatch = FetchOutcome::NotAsListed;
            continue;
        } catch (const net::HttpBodyMismatchError&) {
            return {FetchOutcome::NotAsListed, 0};
        } catch (const net::HttpError&) {
            // Cut off for good, or the launcher stops: what arrived stays for the next run.
            if (part && sink->Size() >= net::kMinimumResumableSize) {
                try {
                    sink->KeepAsPart(*part);
                    record.KeptPart(*part);
                } catch (const std::filesystem::filesystem_error&) {
                    // Without its part the next run fetches the file whole; the failure that ended this
                    // one is what the player hears of.
                }
            }
            throw;
        }
    }
    return {mismatch, 0};
}

// Moves the player's files that the cloud does not hold into "REMOVED", in the folders the run handled
// files in, and removes what earlier runs of the launcher left beside the run's files: temporary files
// and parts no run wants. Files that only look like those are the player's and are treated as such.
void ClientUpdateRun::CleanUpFolder(const std::filesystem::path& ultimaOnlineFolder, RunRecord& record) {
    // Compared as the normalised paths' text: for thousands of files, comparing paths part by part
    // costs more than the walk of the folder.
    std::unordered_set<std::filesystem::path::string_type> managedFolders;
    for (const auto& path : record.managed) {
        managedFolders.insert(platform::PathFromUtf8(path).parent_path().native());
    }
    std::optional<std::set<std::filesystem::path>> leftoverOwners;
    const auto isNotListed = [&](const std::filesystem::path& file) {
        return !managedFolders.empty() && !record.managed.contains(platform::Utf8FromPath(file)) &&
               managedFolders.contains(file.parent_path().native());
    };
    // A walk from a folder in normal form gives paths in normal form, which saves taking thousands of
    // them apart; only a walk from "." gives "./name" for "name".
    const auto root = ultimaOnlineFolder.lexically_normal();
    const bool walkGivesNormalPaths = root != ".";
    const auto lockFile = (root / kSyncLockFileName).lexically_normal();
    std::vector<std::filesystem::path> notListed;
    std::vector<std::filesystem::path> leftovers;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_directory()) {
            continue;
        }
        const std::filesystem::path normalised =
            walkGivesNormalPaths ? std::filesystem::path() : entry.path().lexically_normal();
        const auto& path = walkGivesNormalPaths ? entry.path() : normalised;
        if (path.native() == lockFile.native() || record.keptParts.contains(path)) {
            continue;
        }
        if (IsLeftoverOfTheRun(path, record.managed, leftoverOwners)) {
            leftovers.push_back(path);
        } else if (isNotListed(path)) {
            notListed.push_back(path);
        }
    }
    for (const auto& leftover : leftovers) {
        std::filesystem::remove(leftover);
    }
    const auto removedFolder = ultimaOnlineFolder / kRemovedFolderName;
    for (const auto& file : notListed) {
        const auto destination =
            (removedFolder / file.lexically_relative(ultimaOnlineFolder)).lexically_normal();
        protocol::SendLine(window_, "Datei existiert nicht in der Cloud und wird verschoben: " +
                                        platform::Utf8FromPath(file) + " => " +
                                        platform::Utf8FromPath(destination));
        std::filesystem::create_directories(destination.parent_path());
        std::filesystem::rename(file, destination);
    }
}

} // namespace launcher::sync
