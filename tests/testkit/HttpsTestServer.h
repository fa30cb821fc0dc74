#pragma once

// An HTTPS server on 127.0.0.1 inside the test process, with the certificate of TestCertificates.
//
// Each test scripts it with a handler that sees every request and returns the response, or one of the
// misbehaviours a real server shows: closing without an answer, stalling, dropping in the middle of a
// body, trickling a body a few bytes at a time, or bytes of its own instead of a well-formed response.
// A body may also be generated while it is sent, for sizes no test should hold in memory. Any method is
// accepted (PROPFIND included). Connections are kept alive when the client asks for it, so tests can
// count how many TCP connections a client really opened. Several connections are served at once; the
// handler may be called from several server threads at the same time.
//
// The server listens from construction on; the destructor stops it and joins its threads, also while
// connections stall.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::testkit {

struct CaseInsensitiveLess {
    bool operator()(std::string_view left, std::string_view right) const;
    using is_transparent = void;
};

// Header names compared without regard to case; repeated fields are joined with ", ".
using TestHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

struct ReceivedRequest {
    std::string method; // as sent, e.g. "GET", "PROPFIND"
    std::string target; // path and query, e.g. "/dav/spaces/x?y=1"
    TestHeaders headers;
    std::string body;

    // The field's value, or empty text when the request has no such field.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
    // The target without the query.
    std::string Path() const;
};

struct ScriptedResponse {
    enum class Misbehaviour {
        None,
        CloseWithoutAnswer,   // read the request, then close the connection without a byte
        Stall,                // read the request, then send nothing until the client or the server gives up
        PartialBodyThenDrop,  // send the head with the full Content-Length, partialBodyBytes of the body,
                              // close
        RawBytes,             // send rawBytes exactly as they are, then end TLS and close the connection
        PartialBodyThenStall, // like PartialBodyThenDrop, but then keep the connection open without a byte
        Trickle,              // send the head, then trickleBytes of the body per trickleInterval
    };

    int status = 200;
    std::string reasonPhrase; // empty: the standard phrase of the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // Content-Length is set from it
    Misbehaviour misbehaviour = Misbehaviour::None;
    std::size_t partialBodyBytes = 0;
    std::string rawBytes;
    bool closeConnection = false; // answer with "Connection: close" and close afterwards
    std::size_t trickleBytes = 0;
    std::chrono::milliseconds trickleInterval{0};
    // A body made piece by piece while it is sent, for bodies too large to hold: generatedSize bytes,
    // each piece filled from its offset in the body on. Used instead of body when set.
    std::function<void(std::uint64_t offset, std::span<char> piece)> generateBody;
    std::uint64_t generatedSize = 0;
    // False: a generated, trickled or partial body goes without Content-Length, so only the end of the
    // connection tells where it ends.
    bool announceLength = true;

    static ScriptedResponse Text(int status, std::string body, std::string contentType = "text/plain");
    static ScriptedResponse Json(int status, std::string body);
    static ScriptedResponse Redirect(int status, std::string location);
    static ScriptedResponse CloseWithoutAnswer();
    static ScriptedResponse Stall();
    static ScriptedResponse PartialBodyThenDrop(std::string fullBody, std::size_t bytesSent);
    static ScriptedResponse PartialBodyThenStall(std::string fullBody, std::size_t bytesSent);
    // Whatever the test writes, status line and head included; the end of the connection ends the body.
    static ScriptedResponse Raw(std::string bytes);
    // The whole body announced, then sent a few bytes at a time until it is through or the client leaves.
    static ScriptedResponse Trickle(std::string body, std::size_t bytesPerPiece,
                                    std::chrono::milliseconds interval);
    // A 200 answer of size bytes that exist only while they are sent.
    static ScriptedResponse
    Generated(std::uint64_t size, std::function<void(std::uint64_t offset, std::span<char> piece)> generate);
};

using RequestHandler = std::function<ScriptedResponse(const ReceivedRequest&)>;

class HttpsTestServer {
public:
    // Without a handler every request gets 404.
    explicit HttpsTestServer(RequestHandler handler = {});
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // "https://127.0.0.1:<port>"
    std::string Origin() const;
    std::uint16_t Port() const;
    // The CA bundle that makes clients trust this server (TestCertificates::Get().CaBundlePath()).
    static std::string CaBundlePath();

    // Replaces the handler for the requests that arrive from now on.
    void SetHandler(RequestHandler handler);

    // Every request received so far, in arrival order (also those answered with a misbehaviour).
    std::vector<ReceivedRequest> Requests() const;
    std::size_t RequestCount() const;
    // Waits until at least count requests have arrived; false when the limit passed first.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // TCP connections accepted so far.
    std::size_t AcceptedConnections() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens: bound once by the system's choice, then closed again.
std::uint16_t ClosedPort();

} // namespace launcher::testkit
