#pragma once

// The one way the launcher speaks HTTP.
//
// An HttpClient holds a base address, default request headers and a chain of HttpHandlers that ends in
// the libcurl transport. Threading: one client serves requests from many threads at once; its default
// headers may change while other threads send (each request takes a snapshot when it starts).
// Failures: HttpTransportError (connection, name resolution, TLS, protocol, an answer that cannot be read,
// an address that cannot be formed), HttpTimeoutError (connect time-out, a transfer that stands still or
// trickles, an answer read whole that takes too long) and HttpCancelledError (a stop was requested) share
// the base HttpError, so callers catch exactly what they handle. A non-success status is not a failure
// here.

#include "common/Failures.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::net {

// Answers read whole (JSON, the forum, listings) are small; anything beyond this is refused rather
// than held in memory.
inline constexpr std::size_t kMaximumWholeBodySize = 16 * 1024 * 1024;

// Header fields in order; names are compared without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "GET";
    std::string uri; // absolute, or relative to the client's base address
    HttpHeaders headers;
    std::optional<std::string> body; // sent as is; set Content-Type in headers
    std::stop_token cancellation;    // a stop request ends the exchange with HttpCancelledError
    // A body that is collected whole (no consumer) may not grow beyond this: HttpBodyTooLargeError.
    std::size_t maximumBodySize = kMaximumWholeBodySize;
};

struct HttpResponse {
    std::string method;
    std::string requestUri;  // the full URI of the exchange (after redirects, the last one)
    std::string httpVersion; // "1.1", "2"
    int statusCode = 0;
    std::string reasonPhrase; // from the status line; the standard phrase when the protocol has none
    HttpHeaders headers;
    std::string body; // empty when the body went to a consumer

    bool IsSuccessStatusCode() const { return statusCode >= 200 && statusCode <= 299; }
};

// Receives a body as it arrives instead of collecting it in HttpResponse::body.
class HttpBodyConsumer {
public:
    virtual ~HttpBodyConsumer() = default;
    // Called once the status line and headers of the final response are known, before any chunk.
    virtual void OnResponseHead(const HttpResponse& /*head*/) {}
    virtual void OnBodyChunk(std::span<const char> chunk) = 0;
};

// Why an exchange failed, as a value: whether another try may help is decided from it, and the
// player's line is made from it in one place (TransferFailureText).
enum class TransferCause {
    CouldNotConnect,  // refused or unreachable
    NameNotFound,     // the host name does not resolve
    Certificate,      // the peer's certificate or the TLS set-up was refused
    ConnectionCut,    // the connection broke during the exchange
    Stalled,          // fewer bytes than the minimum speed moved for the stall limit
    TimedOut,         // the connection could not be set up in time, or the exchange took too long
    HttpStatus,       // the server answered with a status that the step counts as failure
    TooManyRedirects, // more than the redirect limit, or a redirect to a refused protocol
    Stopped,          // the launcher stops
    TooLarge,         // the answer exceeds what the step accepts
    BodyMismatch,     // the answer is not the body asked for: another range, or another size than known
    ChecksumMismatch, // the body arrived whole but its digest is not the one expected
    Invalid,          // no valid request could be formed, or the answer cannot be read
};

// The German words for a cause, the start of every line about a failed exchange.
std::string TransferFailureText(TransferCause cause);

// A failure of an exchange. Derives from OutsideWorldError: a page message's run that it ends reports
// it as a line. what() is the German line, with the technical detail in brackets.
class HttpError : public OutsideWorldError {
public:
    HttpError(TransferCause cause, const std::string& message) : OutsideWorldError(message), cause_(cause) {}
    TransferCause Cause() const { return cause_; }

private:
    TransferCause cause_;
};

// The exchange failed: no connection, name resolution, TLS, protocol, an answer whose head cannot be read
// (status line, folded header line without a header before it), or no valid address.
class HttpTransportError : public HttpError {
public:
    using HttpError::HttpError;
    explicit HttpTransportError(const std::string& message) : HttpError(TransferCause::Invalid, message) {}
};

// The exchange timed out: connect time-out, minimum speed or overall limit.
class HttpTimeoutError : public HttpError {
public:
    using HttpError::HttpError;
};

// A stop was requested before or during the exchange ("Anfrage abgebrochen: GET <uri>").
class HttpCancelledError : public HttpError {
public:
    explicit HttpCancelledError(const std::string& message) : HttpError(TransferCause::Stopped, message) {}
};

// A server answered with a status that the step counts as failure (a download that is refused).
class HttpStatusError : public HttpError {
public:
    HttpStatusError(const HttpResponse& response);
    int StatusCode() const { return statusCode_; }
    // The server's Retry-After in seconds, when it named one as a number.
    std::optional<std::chrono::seconds> RetryAfter() const { return retryAfter_; }

private:
    int statusCode_;
    std::optional<std::chrono::seconds> retryAfter_;
};

// An answer larger than the step accepts ("Die Antwort des Servers ist zu groß").
class HttpBodyTooLargeError : public HttpError {
public:
    explicit HttpBodyTooLargeError(const std::string& requestName);
};

// An answer that is not the body asked for, also after the download started over from its first byte:
// a 206 of another range than requested, or a body that ends at another size than known ("Der Server
// lieferte nicht die angefragten Daten").
class HttpBodyMismatchError : public HttpError {
public:
    explicit HttpBodyMismatchError(const std::string& detail);
};

// A body that arrived whole but whose digest is not the one expected ("Die heruntergeladenen Daten
// passen nicht zur Prüfsumme"). Never tried again by the download itself: a caller that wants another
// try catches it and asks again.
class HttpChecksumMismatchError : public HttpError {
public:
    explicit HttpChecksumMismatchError(const std::string& detail);
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // request.uri is absolute here. With a consumer the body is streamed to it, otherwise collected.
    virtual HttpResponse Send(HttpRequest& request, HttpBodyConsumer* consumer) = 0;
};

// A handler that does its part and passes the request on to the handler it owns.
class DelegatingHandler : public HttpHandler {
public:
    explicit DelegatingHandler(std::unique_ptr<HttpHandler> inner) : inner_(std::move(inner)) {}
    HttpResponse Send(HttpRequest& request, HttpBodyConsumer* consumer) override {
        return inner_->Send(request, consumer);
    }

private:
    std::unique_ptr<HttpHandler> inner_;
};

// A streamed body has no limit on its length, so large downloads are never cut off. Instead bounds keep
// a dead or trickling peer from blocking forever: the connect time-out (30 s by default) for TCP and TLS
// set-up, and the minimum speed (1 KiB/s for 60 s by default) for a transfer that stands still or
// trickles. An answer read whole is small by nature and must also be complete within an overall limit
// (2 minutes by default). All end the exchange with HttpTimeoutError.
struct TransportOptions {
    std::string caBundle; // PEM file; empty: the system trust store. Certificates are always checked.
    std::chrono::seconds connectTimeout{30};
    // A transfer that moves fewer than minimumSpeed bytes per second for stallLimit ends as a time-out.
    std::chrono::seconds stallLimit{60};
    long minimumSpeed = 1024;
    // The longest an exchange whose body is read whole (no consumer) may take.
    std::chrono::milliseconds wholeAnswerLimit{std::chrono::minutes(2)};
    // At most 20 redirects, and only to https addresses.
    bool followRedirects = true;
};

// The end of every handler chain: libcurl with OpenSSL, requests as HTTP/1.1. Connections are reused
// across requests and threads: a pool of connection caches, each serving one exchange at a time and
// keeping its DNS answers and TLS sessions too. Every socket is opened close-on-exec, so started
// programs inherit none. Send may be called from many threads at once.
std::unique_ptr<HttpHandler> MakeCurlTransport(const TransportOptions& options);

struct RetryPolicy;

class HttpClient {
public:
    // A stop requested through stop ends every exchange of this client, running or to come, with
    // HttpCancelledError, just as the request's own cancellation token does.
    explicit HttpClient(std::unique_ptr<HttpHandler> handler, std::string baseAddress = {},
                        std::stop_token stop = {});
    ~HttpClient();

    const std::string& BaseAddress() const { return baseAddress_; }
    std::stop_token StopToken() const { return stop_; }

    // Replaces a default header of the same name (case-insensitive) or adds it.
    void SetDefaultHeader(const std::string& name, const std::string& value);
    void RemoveDefaultHeader(std::string_view name);
    HttpHeaders DefaultHeaders() const;

    // Resolves the URI against the base address, puts the default headers in front of the request's
    // own (a default header that the request sets itself is left out), and sends it through the handler
    // chain; the whole body is read. An empty URI, or one that is not absolute after resolution, throws
    // HttpTransportError.
    //
    // A request of a repeatable method (GET, PROPFIND) whose exchange fails for a passing cause, or is
    // answered with a passing status (503 and the like), is tried again after a wait, as the client's
    // retry policy says; the last answer or failure is the result.
    HttpResponse Send(HttpRequest request);
    // The same, with the body streamed to the consumer; sent once, since a consumer cannot take a body
    // twice (the download path repeats and resumes on its own).
    HttpResponse Send(HttpRequest request, HttpBodyConsumer& consumer);

    void SetRetryPolicy(const RetryPolicy& policy);
    RetryPolicy Retries() const;

    HttpResponse Get(const std::string& uri, std::stop_token cancellation = {});
    // POSTs the fields as application/x-www-form-urlencoded, in the given order.
    HttpResponse PostForm(const std::string& uri,
                          const std::vector<std::pair<std::string, std::string>>& fields,
                          std::stop_token cancellation = {});

private:
    HttpRequest Prepare(HttpRequest request) const;
    HttpResponse Perform(HttpRequest request, HttpBodyConsumer* consumer);
    HttpResponse PerformWithRetries(HttpRequest& request);

    std::unique_ptr<HttpHandler> handler_;
    std::unique_ptr<RetryPolicy> retries_;
    std::string baseAddress_;
    std::stop_token stop_;
    mutable std::mutex headersMutex_;
    HttpHeaders defaultHeaders_;
};

// The text for an answer whose status is not a success: the request and the status with its reason.
std::string RefusalMessage(const HttpResponse& response);

// The standard reason phrase of a status code ("OK", "Not Found"); empty for unknown codes.
std::string_view StandardReasonPhrase(int statusCode);

} // namespace launcher::net
