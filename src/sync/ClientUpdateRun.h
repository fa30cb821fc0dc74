#pragma once

// The client update run: every file of the game world's cloud folder is compared with its local copy by
// SHA-1, what is missing or differs is downloaded (checked against the listed SHA-1 and size as it
// streams), and local files the cloud no longer holds are moved aside into "REMOVED".
//
// One run per client folder: the run holds an advisory lock on a file in the folder from start to end,
// so a second launcher (another base directory, a second start) ends at once and moves nothing of the
// first. While it holds the lock, the run removes what an earlier, killed run left beside the cloud's
// files: temporary files of the safe writer, and parts of downloads that no longer fit the cloud's file.
// Files elsewhere, or for files the cloud does not list, that merely carry such names are the player's.
//
// A download cut off by the end of the launcher or by a failure that outlasts every try leaves its part
// in the folder (hidden, keyed by the file's path and the cloud's ETag of it); the next run continues it
// when the ETag is unchanged.

#include "net/WebDavClient.h"
#include "sync/RemoteListing.h"
#include "sync/VerifiedFileIndex.h"
#include "ui/PhotinoWindow.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

namespace launcher::sync {

class DownloadProgress;
struct RunRecord;

// The file name of the run's lock in the client folder.
inline constexpr std::string_view kSyncLockFileName = ".rodazuvavi-abgleich.lock";

// True for names of the forms the launcher gives its own files in a client folder: the lock, temporary
// files of the safe writer (".<name>.<process>-<counter>.tmp") and parts of downloads
// (".<name>.<32 hex>.part"). A cloud file of such a name is never written. Whether a file of such a name
// is the launcher's depends on where it lies: only beside the cloud file whose name it carries.
bool IsLauncherOwnFileName(std::string_view name);
bool IsDownloadPartName(std::string_view name);
bool IsTemporaryFileName(std::string_view name);

// Where the part of a download of target lives while the cloud names the file with this ETag.
// relativeFolder: the target's folder below the client folder as the listing names it ("" at the top).
std::filesystem::path DownloadPartPath(const std::filesystem::path& target, std::string_view relativeFolder,
                                       const std::string& etag);

// What a run read from the client folder to hash its files.
struct ClientFolderReads {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> filesOpened{0};
};

// How the run comes to the SHA-1 of the local files.
struct LocalFileChecks {
    // The index of verified files (see VerifiedFileIndex.h), read at the start and written at the end
    // of every run that held the folder's lock. Without one every file is hashed and nothing is kept.
    std::optional<std::filesystem::path> indexFile;
    // Hashes every file whatever the index says, and writes the index anew: for a player who suspects
    // a damaged file whose times did not change.
    bool hashEveryFile = false;
    // Where the run adds up what it read; none when nobody asks.
    ClientFolderReads* reads = nullptr;
};

// The listing of the cloud folder at path and all its subfolders: what the listing passes over is told
// to report, and up to requestsInFlight subfolders are asked for ahead of the run.
using ListingSource = std::function<RemoteListing(const std::string& path, ListingReporter report,
                                                  std::size_t requestsInFlight)>;

class ClientUpdateRun {
public:
    // The WebDAV client is the cloud service's authorised one, which the listing goes through too; the
    // stop is the launcher's.
    ClientUpdateRun(ui::PhotinoWindow& window, const net::WebDavClient& webDav, ListingSource listing,
                    std::stop_token stop, LocalFileChecks checks = {});

    // Brings ultimaOnlineFolder to the state of the cloud folder at folderPath. Failures of a listing,
    // a download or the disk stop taking files, let the running ones finish and are thrown.
    void Run(const std::string& folderPath, const std::filesystem::path& ultimaOnlineFolder);

private:
    enum class FetchOutcome { Downloaded, Refused, ChecksumMismatch, NotAsListed };
    struct Fetched {
        FetchOutcome outcome = FetchOutcome::Downloaded;
        int status = 0;
    };

    RemoteListing Listing(const std::string& folderPath, bool toThePlayer) const;
    void RunLocked(const std::string& folderPath, const std::filesystem::path& ultimaOnlineFolder,
                   std::future<void>& indexLoaded);
    void HandleListedFiles(RemoteListing listing, const std::filesystem::path& ultimaOnlineFolder,
                           std::uint64_t totalBytes, RunRecord& record);
    void SaveIndex(bool completed) const;
    // What a client file looks like now, looked at once per file; see LocalSha1.
    struct LookedAtFile {
        std::int64_t lookedAt = 0;
        std::optional<platform::FileInformation> information;
        bool exists = false;
    };
    LookedAtFile LookAt(const std::filesystem::path& file) const;
    std::string LocalSha1(const std::string& relativePath, const std::filesystem::path& file,
                          const LookedAtFile& lookedAt);
    void RecordDownload(const std::string& relativePath, const std::filesystem::path& file,
                        const std::string& sha1);
    std::optional<std::string> HandleListedFile(const std::filesystem::path& ultimaOnlineFolder,
                                                const ListingItem& item, DownloadProgress& progress,
                                                RunRecord& record);
    Fetched FetchFile(const ListingItem& item, const std::filesystem::path& targetFile,
                      const std::string& desired, DownloadProgress& progress, RunRecord& record);
    void CountRead(std::uint64_t bytes) const;
    void CleanUpFolder(const std::filesystem::path& ultimaOnlineFolder, RunRecord& record);

    ui::PhotinoWindow& window_;
    const net::WebDavClient& webDav_;
    ListingSource listing_;
    std::stop_token stop_;
    LocalFileChecks checks_;
    // Present while a run that uses the index holds the folder's lock.
    std::optional<VerifiedFileIndex> index_;
};

} // namespace launcher::sync
