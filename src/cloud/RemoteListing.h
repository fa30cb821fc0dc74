#pragma once

// The game world's cloud folder listed file by file over WebDAV, and the SHA-1 checksums that tell which
// local files differ from it.

#include "net/WebDavClient.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::cloud {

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

// The files of a collection and, when recursing, of its subcollections: depth first, in document order.
// Lazy: a collection is requested (one PROPFIND of depth 1) only when the next item is needed from it,
// and nothing is kept for a later listing. A collection answered outside 2xx is reported on standard
// error and contributes no items; a subcollection on another server is not followed. Transport failures
// pass through Next as net::HttpError.
//
// One consumer at a time; the WebDAV client and the property set must outlive the listing.
class RemoteListing {
public:
    RemoteListing(const net::WebDavClient& client, std::span<const net::XmlName> properties,
                  std::string relativeFolder, std::string path, bool recurse);

    // The next file, or nothing when the listing is done.
    std::optional<ListingItem> Next();

private:
    struct Collection {
        std::string relativeFolder;
        std::string path;
        bool requested = false;
        std::vector<net::DavResource> resources;
        std::size_t next = 0;
    };

    void Request(Collection& collection) const;
    void Enter(const Collection& parent, net::DavResource resource);

    const net::WebDavClient& client_;
    std::span<const net::XmlName> properties_;
    bool recurse_;
    // The collections being walked, the innermost last.
    std::vector<Collection> open_;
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

// The SHA-1 of a local file as 40 lowercase hexadecimal characters. The file is only read, so a
// read-only file works. Failures throw std::filesystem::filesystem_error naming the file.
std::string CalculateFileChecksum(const std::filesystem::path& path);

} // namespace launcher::cloud
