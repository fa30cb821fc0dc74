#pragma once

// What the downloads of ClassicUO's and the plugin's releases share: answers read whole, and archives
// fetched into a file.

#include "net/ArchiveDownload.h"
#include "net/HttpClient.h"
#include "ui/PhotinoWindow.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace launcher::game {

// A GET of the address with the given header fields besides the client's own.
net::HttpRequest GetRequest(const std::string& address, net::HttpHeaders headers = {});

// Sends the request and yields the whole answer. Throws net::HttpStatusError for a status outside 2xx
// and the client's HttpError kinds for an exchange that fails.
net::HttpResponse FetchWhole(net::HttpClient& client, net::HttpRequest request);

// Downloads the archive at the secure address into a file of the folder, telling the player of each
// further try under the name given; the checks are computed on the bytes as they stream. An archive of
// more than sizeLimit bytes ends the download with net::HttpBodyTooLargeError and leaves no file.
std::unique_ptr<net::DownloadedArchive> FetchArchive(ui::PhotinoWindow& window, net::HttpClient& client,
                                                     const std::string& address,
                                                     const std::filesystem::path& folder,
                                                     const std::string& name, std::uint64_t sizeLimit,
                                                     std::span<const net::DigestCheck> checks = {});

// The client, or OperationCancelled when the launcher has already let go of it because it stops.
net::HttpClient& RequireClient(const std::shared_ptr<net::HttpClient>& client);

} // namespace launcher::game
