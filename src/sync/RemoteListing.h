#pragma once

// The game world's cloud folder listed file by file over WebDAV, and the SHA-1 checksums that tell which
// local files differ from it.

#include "common/Failures.h"
#include "net/WebDavClient.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::sync {

// The ownCloud properties that name a listed resource and hold a file's checksums.
inline constexpr std::string_view kNameProperty = "name";
inline constexpr std::string_view kChecksumsProperty = "checksums";

// The properties every listing asks for, in this order.
std::vector<net::XmlName> ListingProperties();

struct ListingItem {
    // Folder names below the listed folder joined by "/"; empty for the listed folder itself.
    std::string relativeFolder;
    net::DavResource resource;
};

// How far a listing may reach; one that reaches further fails instead of being walked without end.
struct ListingLimits {
    // Folder levels below the listed folder.
    std::size_t depth = 64;
    // Entries of all answers together, the folders' own entries aside.
    std::size_t entries = 1'000'000;
};

// A listing that cannot stand for what the cloud holds: the listed folder itself could not be read, or
// the listing reaches beyond its limits. The text is the player's German line.
class ListingError : public OutsideWorldError {
public:
    using OutsideWorldError::OutsideWorldError;
};

// Receives the lines about what a listing passes over: entries that do not lie directly in the folder
// that was asked for, and subfolders that cannot be read.
using ListingReporter = std::function<void(const std::string& line)>;

// The files of a collection and, when recursing, of its subcollections: depth first, in document order.
// Lazy: a collection is requested (one PROPFIND of depth 1) only when the next item is needed from it,
// and nothing is kept for a later listing.
//
// Each answer is read by the entries' addresses, not by their order: the folder's own entry (its
// address percent-decoded, as a path or a full URL of the cloud, with or without trailing slash) is
// dropped wherever it stands, and an entry that does not lie directly in the folder is skipped with a
// line. A subcollection answered outside 2xx is reported on standard error and with a line, and
// contributes no items; the listed folder itself answered so, or a listing beyond the limits, throws
// ListingError. Transport failures pass through Next as net::HttpError. Lines go to the reporter, or to
// standard error when there is none.
//
// With requestsInFlight above 1, subfolders are asked for ahead of the consumer on that many threads of
// the listing's own, up to a bounded number of answers ahead; the items, lines and failures still come
// out of Next in the order, and with the effect, of a walk one request at a time. Without it, nothing is
// asked before Next needs it.
//
// One consumer at a time; the WebDAV client and the property set must outlive the listing.
class RemoteListing {
public:
    RemoteListing(const net::WebDavClient& client, std::span<const net::XmlName> properties,
                  std::string relativeFolder, std::string path, bool recurse, ListingReporter report = {},
                  ListingLimits limits = {}, std::size_t requestsInFlight = 1);
    ~RemoteListing();
    RemoteListing(RemoteListing&&) noexcept;

    // The next file, or nothing when the listing is done.
    std::optional<ListingItem> Next();

private:
    struct Collection {
        std::string relativeFolder;
        std::string path;
        // Folder levels below the listed folder.
        std::size_t depth = 0;
        bool requested = false;
        std::vector<net::DavResource> resources;
        std::size_t next = 0;
    };

    class AnswersAhead;

    void Request(Collection& collection);
    std::vector<net::DavResource> EntriesDirectlyIn(const std::string& folderPath,
                                                    std::vector<net::DavResource> resources);
    void CountEntry();
    void Enter(const Collection& parent, net::DavResource resource);
    void Report(const std::string& line) const;

    const net::WebDavClient& client_;
    std::span<const net::XmlName> properties_;
    bool recurse_;
    ListingReporter report_;
    ListingLimits limits_;
    std::size_t entries_ = 0;
    // The collections being walked, the innermost last.
    std::vector<Collection> open_;
    std::unique_ptr<AnswersAhead> ahead_; // none when one request at a time
};

// The name of a listed file or folder: its ownCloud "name" property, else the last segment of its href,
// percent-decoded. Throws OutsideWorldError for a resource with neither.
std::string GetResourceName(const net::DavResource& resource);

// The text that holds the server's checksums of a listed file: its ownCloud "checksums" property, else
// (like GetResourceName) the last segment of its href.
std::string GetCheckSum(const net::DavResource& resource);

// The server's SHA-1 of a listed file in the letter case the server wrote it, or empty text when the
// checksums hold none. Any failure is thrown as OutsideWorldError("Unable to extract the checksum from
// the WebDav response") with the cause nested.
std::string ExtractDesiredChecksum(const net::DavResource& resource);

// The SHA-1 of a local file as 40 lowercase hexadecimal characters, the one compared with the cloud's.
// The file is only read, so a read-only file works. Adds the bytes it read to bytesRead, also when it
// fails part way; failures throw std::filesystem::filesystem_error naming the file.
std::string CalculateFileChecksum(const std::filesystem::path& path, std::uint64_t& bytesRead);

} // namespace launcher::sync
