/*
 * Download helpers shared by the release installers: GETs whose whole answer is kept and that
 * throw net::HttpStatusError outside 2xx, archive downloads streamed into a file with retry lines
 * shown on the window, and a guard for a client the stopping launcher has released.
 */
#include "game/ReleaseDownloads.h"

#include "common/Failures.h"
#include "protocol/PhotinoMessage.h"

namespace launcher::game {

net::HttpRequest GetRequest(const std::string& address, net::HttpHeaders headers) {
    net::HttpRequest request;
    request.method = "GET";
    request.uri = address;
    request.headers = std::move(headers);
    return request;
}

net::HttpResponse FetchWhole(net::HttpClient& client, net::HttpRequest request) {
    auto response = client.Send(std::move(request));
    if (!response.IsSuccessStatusCode()) {
        throw net::HttpStatusError(response);
    }
    return response;
}

std::unique_ptr<net::DownloadedArchive> FetchArchive(ui::PhotinoWindow& window, net::HttpClient& client,
                                                     const std::string& address,
                                                     const std::filesystem::path& folder,
                                                     const std::string& name, std::uint64_t sizeLimit,
                                                     std::span<const net::DigestCheck> checks) {
    // The observer sends each retry line to the window under the given name; it is a local passed
    // by address, so it lives only for this call.
    net::RetryLineObserver lines(name,
                                 [&window](const std::string& line) { protocol::SendLine(window, line); });
    return std::make_unique<net::DownloadedArchive>(client, address, folder, sizeLimit, checks, &lines);
}

net::HttpClient& RequireClient(const std::shared_ptr<net::HttpClient>& client) {
    if (!client) {
        throw OperationCancelled("Download abgebrochen");
    }
    return *client;
}

} // namespace launcher::game
