#pragma once

// What the net tests share: a transport that trusts the test CA, and a handler that records requests.

#include "net/HttpClient.h"
#include "net/Retry.h"
#include "testkit/HttpsTestServer.h"

#include <mutex>
#include <vector>

namespace launcher::net::testing {

inline TransportOptions TrustingTestCa() {
    TransportOptions options;
    options.caBundle = testkit::HttpsTestServer::CaBundlePath();
    return options;
}

inline std::unique_ptr<HttpHandler> TestCaTransport() {
    return MakeCurlTransport(TrustingTestCa());
}

// Every try the default allows, but without the back-off waits between them.
inline RetryPolicy QuickRetries() {
    return RetryPolicy{.maximumAttempts = 4,
                       .firstWait = std::chrono::milliseconds(5),
                       .longestRetryAfter = std::chrono::seconds(60)};
}

// Sits in a handler chain and keeps a copy of every request exactly as it goes on to the transport.
class RecordingHandler : public DelegatingHandler {
public:
    using DelegatingHandler::DelegatingHandler;

    HttpResponse Send(HttpRequest& request, HttpBodyConsumer* consumer) override {
        {
            const std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        return DelegatingHandler::Send(request, consumer);
    }

    std::vector<HttpRequest> Seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<HttpRequest> seen_;
};

} // namespace launcher::net::testing
