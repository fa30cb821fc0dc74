#pragma once

#include "net/HttpClient.h"

#include <iosfwd>

namespace launcher::net {

// Writes every request that passes (method, full URI, protocol version, all headers, the body) to the
// standard output stream before passing it on; responses are not written. The Authorization header
// shows its scheme and a mask, never the credential. One dump is written as a whole, so dumps of
// concurrent requests do not interleave.
class HttpLoggingHandler : public DelegatingHandler {
public:
    explicit HttpLoggingHandler(std::unique_ptr<HttpHandler> inner);
    // For tests: write somewhere else than the standard output stream.
    HttpLoggingHandler(std::unique_ptr<HttpHandler> inner, std::ostream& out);

    HttpResponse Send(HttpRequest& request, HttpBodyConsumer* consumer) override;

private:
    std::ostream& out_;
};

// The handler chain of the launcher's clients: libcurl with the given CA bundle (empty: the system's),
// behind the request dump.
std::unique_ptr<HttpHandler> MakeLoggingCurlHandler(const std::string& caBundle);

} // namespace launcher::net
