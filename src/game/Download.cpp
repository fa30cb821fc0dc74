/*
 * Helpers for whole in-memory downloads: GetRequest builds a GET with extra header fields,
 * FetchWhole sends it and turns a non-2xx answer into DownloadRefused carrying the refusal
 * message, and RequireClient turns a released client into OperationCancelled.
 */
#include "game/Download.h"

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
        throw DownloadRefused(net::RefusalMessage(response));
    }
    return response;
}

net::HttpClient& RequireClient(const std::shared_ptr<net::HttpClient>& client) {
    if (!client) {
        throw OperationCancelled("Download abgebrochen");
    }
    return *client;
}

} // namespace launcher::game
