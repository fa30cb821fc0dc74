#pragma once

// Whole downloads into memory, for the archives the launcher installs.

#include "common/Failures.h"
#include "net/HttpClient.h"

#include <memory>
#include <string>

namespace launcher::game {

// A server answered a download with a status other than success.
class DownloadRefused : public OutsideWorldError {
public:
    using OutsideWorldError::OutsideWorldError;
};

// A GET of the address with the given header fields besides the client's own.
net::HttpRequest GetRequest(const std::string& address, net::HttpHeaders headers = {});

// Sends the request and yields the whole answer. Throws DownloadRefused for a status outside 2xx and
// the client's HttpError kinds for an exchange that fails.
net::HttpResponse FetchWhole(net::HttpClient& client, net::HttpRequest request);

// The client, or OperationCancelled when the launcher has already let go of it because it stops.
net::HttpClient& RequireClient(const std::shared_ptr<net::HttpClient>& client);

} // namespace launcher::game
