// The client update run: every file of the game world's cloud folder is compared with its local copy by
// SHA-1, what is missing or differs is downloaded, and local files the cloud no longer holds are moved
// aside into "REMOVED".

#include "cloud/NextcloudService.h"
#include "cloud/RemoteListing.h"
#include "common/Failures.h"
#include "common/FileReplacement.h"
#include "common/Text.h"
#include "net/Url.h"
#include "protocol/PhotinoMessage.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace launcher::cloud {

namespace {
using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;

const std::string kRemovedFolderName = "REMOVED";

// The full, normalised paths of the target files handled in one run; filled by every worker.
class ManagedSet {
public:
    void Add(std::string path) {
        const std::scoped_lock lock(mutex_);
        paths_.insert(std::move(path));
    }
    std::unordered_set<std::string> Take() {
        const std::scoped_lock lock(mutex_);
        return std::move(paths_);
    }

private:
    std::mutex mutex_;
    std::unordered_set<std::string> paths_;
};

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

// Forwards the body only when the server delivered the file; an error page never reaches the file.
class DeliveredBodyOnly : public net::HttpBodyConsumer {
public:
    explicit DeliveredBodyOnly(net::HttpBodyConsumer& consumer) : consumer_(consumer) {}
    void OnResponseHead(const net::HttpResponse& head) override {
        delivered_ = head.IsSuccessStatusCode();
        if (delivered_) {
            consumer_.OnResponseHead(head);
        }
    }
    void OnBodyChunk(std::span<const char> chunk) override {
        if (delivered_) {
            consumer_.OnBodyChunk(chunk);
        }
    }

private:
    net::HttpBodyConsumer& consumer_;
    bool delivered_ = false;
};

// Writes a delivered body into a replacement of the target file, which takes the target's place only
// once the whole body has arrived.
class FileBodyWriter : public net::HttpBodyConsumer {
public:
    explicit FileBodyWriter(std::filesystem::path target) : target_(std::move(target)) {}
    void OnResponseHead(const net::HttpResponse&) override {
        replacement_.emplace(target_, std::nullopt, Durability::Deferred);
    }
    void OnBodyChunk(std::span<const char> chunk) override { replacement_->Write(chunk); }
    void Commit() {
        if (!replacement_) {
            replacement_.emplace(target_, std::nullopt, Durability::Deferred); // a delivered empty file
        }
        replacement_->Commit();
    }

private:
    std::filesystem::path target_;
    std::optional<FileReplacement> replacement_;
};

void SendFileCount(ui::PhotinoWindow& window, std::int32_t count) {
    protocol::Send(window, PhotinoMessage{PhotinoMessageType::FILECOUNT, count, std::nullopt, std::nullopt});
}

void SendCurrentFile(ui::PhotinoWindow& window, const std::string& file) {
    protocol::Send(window, PhotinoMessage{PhotinoMessageType::CURRENTFILE, 1, std::nullopt, file});
}

unsigned WorkerCount() {
    return std::max(1U, std::thread::hardware_concurrency());
}
} // namespace

void NextcloudService::UpdateClientFiles(ui::PhotinoWindow& window,
                                         const std::filesystem::path& ultimaOnlineFolder) {
    protocol::SendLine(window, "Frage Daten bei der Cloud an");
    const auto folderPath = FetchSpacePath(window, "/Varnholm");
    if (!folderPath) {
        return;
    }
    std::int32_t count = 0;
    for (auto listing = FetchWebDavCollection("", *folderPath, true); listing.Next();) {
        ThrowIfStopRequested(stop_, "Der Dateiabgleich wurde");
        ++count;
    }
    SendFileCount(window, count);

    ManagedSet managed;
    // What the listing passes over is told to the player once, by the walk that handles the files.
    auto listing = FetchWebDavCollection(
        "", *folderPath, true, [&window](const std::string& line) { protocol::SendLine(window, line); });
    std::mutex listingMutex;
    std::exception_ptr firstFailure;
    const auto work = [&] {
        while (true) {
            std::optional<ListingItem> item;
            {
                const std::scoped_lock lock(listingMutex);
                if (firstFailure) {
                    return;
                }
                try {
                    ThrowIfStopRequested(stop_, "Der Dateiabgleich wurde");
                    item = listing.Next();
                } catch (...) {
                    firstFailure = std::current_exception();
                    return;
                }
            }
            if (!item) {
                return;
            }
            try {
                if (auto target = HandleListedFile(window, ultimaOnlineFolder, *item)) {
                    managed.Add(std::move(*target));
                }
            } catch (...) {
                const std::scoped_lock lock(listingMutex);
                if (!firstFailure) {
                    firstFailure = std::current_exception();
                }
                return;
            }
        }
    };
    {
        std::vector<std::jthread> workers;
        for (unsigned index = 0; index < WorkerCount(); ++index) {
            workers.emplace_back(work);
        }
    }
    // The downloads reach the disk together here instead of one by one; a file a crash damages before
    // that is found different by the next run.
    if (std::filesystem::is_directory(ultimaOnlineFolder)) {
        SyncFileSystem(ultimaOnlineFolder);
    }
    if (firstFailure) {
        std::rethrow_exception(firstFailure);
    }
    CleanUpUnmanagedFiles(window, ultimaOnlineFolder, managed.Take());
    protocol::SendLine(window, "Dateiabgleich abgeschlossen");
}

std::optional<std::string> NextcloudService::HandleListedFile(ui::PhotinoWindow& window,
                                                              const std::filesystem::path& ultimaOnlineFolder,
                                                              const ListingItem& item) {
    const std::string name = GetResourceName(item.resource);
    if (!IsPlainName(name) || !IsPlainRelativeFolder(item.relativeFolder)) {
        protocol::SendLine(window,
                           "Eintrag der Cloud liegt außerhalb des Client-Ordners und wird übersprungen: '" +
                               (item.relativeFolder.empty() ? "" : item.relativeFolder + "/") + name + "'");
        return std::nullopt;
    }
    const auto targetFolder = (ultimaOnlineFolder / item.relativeFolder).lexically_normal();
    const auto targetFile = (targetFolder / name).lexically_normal();
    const std::string target = targetFile.string();

    bool download = true;
    if (std::filesystem::exists(targetFile)) {
        const bool equal =
            EqualsIgnoringCase(ExtractDesiredChecksum(item.resource), CalculateFileChecksum(targetFile));
        download = !equal;
        if (download) {
            protocol::SendLine(window, "Datei ist unterschiedlich, lade herunter: " + target);
        }
    } else {
        protocol::SendLine(window, "Datei nicht vorhanden, lade herunter: " + target);
    }
    if (download && DownloadAndSave(item.resource.href, targetFolder, targetFile).second) {
        protocol::SendLine(window, "Datei heruntergeladen: " + target);
    }
    SendCurrentFile(window, target);
    return target;
}

std::pair<std::filesystem::path, bool>
NextcloudService::DownloadAndSave(const std::string& href, const std::filesystem::path& targetFolder,
                                  const std::filesystem::path& targetFile) {
    RequireDownloadAddress(href);
    std::filesystem::create_directories(targetFolder);
    FileBodyWriter writer(targetFile);
    const bool delivered = Download(href, writer);
    if (delivered) {
        writer.Commit();
    }
    return {targetFile, delivered};
}

bool NextcloudService::Download(const std::string& href, net::HttpBodyConsumer& consumer) {
    RequireDownloadAddress(href);
    DeliveredBodyOnly delivered(consumer);
    return webDavClient_.GetFile(href, delivered).IsSuccessStatusCode();
}

void NextcloudService::RequireDownloadAddress(const std::string& href) {
    if (href.empty()) {
        throw net::UriFormatError("Die Cloud nennt für eine Datei keine Adresse (uri)");
    }
}

void NextcloudService::CleanUpUnmanagedFiles(ui::PhotinoWindow& window,
                                             const std::filesystem::path& ultimaOnlineFolder,
                                             const std::unordered_set<std::string>& managed) {
    std::set<std::filesystem::path> managedFolders;
    for (const auto& path : managed) {
        managedFolders.insert(std::filesystem::path(path).parent_path());
    }
    if (managedFolders.empty()) {
        return;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ultimaOnlineFolder)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path().lexically_normal());
        }
    }
    const auto removedFolder = ultimaOnlineFolder / kRemovedFolderName;
    for (const auto& file : files) {
        if (managed.contains(file.string()) || !managedFolders.contains(file.parent_path())) {
            continue;
        }
        const auto destination =
            (removedFolder / file.lexically_relative(ultimaOnlineFolder)).lexically_normal();
        protocol::SendLine(window, "Datei existiert nicht in der Cloud und wird verschoben: " +
                                       file.string() + " => " + destination.string());
        std::filesystem::create_directories(destination.parent_path());
        std::filesystem::rename(file, destination);
    }
}

} // namespace launcher::cloud
