/*
 * Tests an HTTP client against an HTTPS test server running in this process. Each test gives the
 * server a handler that turns every ReceivedRequest into a ScriptedResponse, and points an
 * HttpClient at the server's origin. It then checks two sides: what the server saw (Requests,
 * RequestCount, AcceptedConnections) and the HttpResponse the client returned. Some tests wrap the
 * transport in a RecordingHandler to see the exact headers the client passes down. Streaming tests
 * use HttpBodyConsumer subclasses, which get the response head once and then the body in chunks.
 * On POSIX, helpers list the process's sockets to check that kept-alive connections are
 * close-on-exec.
 */
#include "net/HttpClient.h"

#include "NetTestSupport.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/Matchers.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#endif

namespace launcher::net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::RecordingHandler;
using testing::TestCaTransport;
using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

// Lets a test read back what arrived from the response body alone: method, space, target, newline,
// body. For example, a GET of /direct?x=1 with no body yields "GET /direct?x=1\n".
ScriptedResponse Echo(const ReceivedRequest& request) {
    return ScriptedResponse::Text(200, request.method + " " + request.target + "\n" + request.body);
}

// A relative target is resolved against the base address. The test expects the lower-case lookup
// "ocs-apirequest" to find the header that was set as "OCS-APIREQUEST".
TEST(HttpClient, GetResolvesAgainstTheBaseAddressAndSendsTheDefaultHeaders) {
    HttpsTestServer server(
        [](const ReceivedRequest&) { return ScriptedResponse::Json(200, R"({"subject":"acct:x"})"); });
    HttpClient client(TestCaTransport(), server.Origin());
    client.SetDefaultHeader("OCS-APIREQUEST", "true");

    const HttpResponse response = client.Get("/.well-known/webfinger?resource=acct%3Ax");

    ASSERT_EQ(server.RequestCount(), 1U);
    const ReceivedRequest received = server.Requests().front();
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.target, "/.well-known/webfinger?resource=acct%3Ax");
    EXPECT_EQ(received.Header("ocs-apirequest"), "true");
    // No Authorization default was set, so none may be sent.
    EXPECT_FALSE(received.HasHeader("Authorization"));

    EXPECT_EQ(response.method, "GET");
    // requestUri is the absolute address actually requested: the origin followed by the target as
    // given.
    EXPECT_EQ(response.requestUri, server.Origin() + "/.well-known/webfinger?resource=acct%3Ax");
    EXPECT_EQ(response.httpVersion, "1.1");
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.reasonPhrase, "OK");
    EXPECT_TRUE(response.IsSuccessStatusCode());
    EXPECT_EQ(response.body, R"({"subject":"acct:x"})");
    // FindHeader matches names without regard to case and gives nullopt for a header that is
    // absent.
    EXPECT_EQ(FindHeader(response.headers, "content-TYPE"), "application/json; charset=utf-8");
    EXPECT_EQ(FindHeader(response.headers, "X-Absent"), std::nullopt);
}

// The ".invalid" top-level name is reserved never to resolve, so this request can only succeed if
// the absolute address bypasses the base.
TEST(HttpClient, AbsoluteAddressesIgnoreTheBaseAddress) {
    HttpsTestServer server(Echo);
    HttpClient client(TestCaTransport(), "https://cloud.invalid");

    const HttpResponse response = client.Get(server.Origin() + "/direct?x=1");

    EXPECT_EQ(response.body, "GET /direct?x=1\n");
}

TEST(HttpClient, DefaultHeadersComeFirstAndYieldToTheRequestsOwn) {
    HttpsTestServer server(Echo);
    // The reference is taken before the move because the client then owns the handler; it stays
    // valid as long as the client lives.
    auto recorder = std::make_unique<RecordingHandler>(TestCaTransport());
    const RecordingHandler& recorded = *recorder;
    HttpClient client(std::move(recorder), server.Origin());
    client.SetDefaultHeader("OCS-APIREQUEST", "true");
    client.SetDefaultHeader("Authorization", "Bearer first");
    client.SetDefaultHeader("authorization", "Bearer second"); // replaces, whatever the case
    client.SetDefaultHeader("X-Removed", "soon gone");
    client.RemoveDefaultHeader("x-removed");
    // Removal ignores case too. Entries keep the order in which they were first set.
    EXPECT_THAT(client.DefaultHeaders(),
                ElementsAre(Pair("OCS-APIREQUEST", "true"), Pair("authorization", "Bearer second")));

    HttpRequest plain;
    plain.uri = "/plain";
    plain.headers = {{"Depth", "1"}};
    client.Send(plain);
    HttpRequest overriding;
    overriding.uri = "/own-authorization";
    overriding.headers = {{"AUTHORIZATION", "Basic b3du"}};
    client.Send(overriding);

    const std::vector<HttpRequest> seen = recorded.Seen();
    ASSERT_EQ(seen.size(), 2U);
    // Defaults come first, then the request's own headers in their order.
    EXPECT_THAT(seen[0].headers, ElementsAre(Pair("OCS-APIREQUEST", "true"),
                                             Pair("authorization", "Bearer second"), Pair("Depth", "1")));
    // A request header whose name matches a default in any case replaces that default entirely, so
    // "Bearer second" is not sent at all.
    EXPECT_THAT(seen[1].headers,
                ElementsAre(Pair("OCS-APIREQUEST", "true"), Pair("AUTHORIZATION", "Basic b3du")));
    // Index 1 is the second request, so the override reached the wire and was not just recorded.
    EXPECT_EQ(server.Requests()[1].Header("Authorization"), "Basic b3du");
}

// The login sets and the logout removes the bearer header while downloads may run on other threads.
TEST(HttpClient, DefaultHeadersChangeSafelyWhileOtherThreadsSend) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(204, ""); });
    HttpClient client(TestCaTransport(), server.Origin());
    client.SetDefaultHeader("OCS-APIREQUEST", "true");

    // Keeps the changer looping until every sender has finished.
    std::atomic<bool> sending = true;
    std::vector<std::jthread> senders;
    constexpr int senderCount = 4;
    constexpr int requestsPerSender = 15;
    for (int sender = 0; sender < senderCount; ++sender) {
        senders.emplace_back([&client, sender] {
            for (int index = 0; index < requestsPerSender; ++index) {
                client.Get("/file/" + std::to_string(sender) + "/" + std::to_string(index));
            }
        });
    }
    std::jthread changer([&] {
        for (int round = 0; sending; ++round) {
            // round % 7 is 0 to 6, so tokens carry 20 to 26 x's. For example, round 9 gives 9 % 7
            // = 2, so 22 x's. A torn or mixed value would fail the pattern checked below.
            const std::string token =
                "Bearer token-" + std::string(static_cast<std::size_t>(round % 7 + 20), 'x');
            client.SetDefaultHeader("Authorization", token);
            client.RemoveDefaultHeader("Authorization");
            client.SetDefaultHeader("Authorization", token);
        }
    });
    // Destroying each jthread joins it, so all 4 × 15 = 60 requests are done before the changer is
    // told to stop.
    senders.clear();
    sending = false;
    changer.join();

    const std::vector<ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(senderCount * requestsPerSender));
    for (const ReceivedRequest& request : requests) {
        EXPECT_EQ(request.Header("OCS-APIREQUEST"), "true") << request.target;
        // The changer removes Authorization between sets, so a request may lack it. Only a value
        // that did arrive must be a whole token.
        if (request.HasHeader("Authorization")) {
            EXPECT_THAT(request.Header("Authorization"), testkit::FullyMatches("Bearer token-x{20,26}"));
        }
    }
}

TEST(HttpClient, PostFormSendsTheFieldsEncodedInOrder) {
    HttpsTestServer server(Echo);
    // No base address is given, so the form goes to the absolute address passed in.
    HttpClient client(TestCaTransport());

    const HttpResponse response =
        client.PostForm(server.Origin() + "/token", {{"grant_type", "authorization_code"},
                                                     {"code", "a b+c/d"},
                                                     {"redirect_uri", "http://127.0.0.1:1/x"}});

    ASSERT_EQ(server.RequestCount(), 1U);
    const ReceivedRequest received = server.Requests().front();
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.Header("Content-Type"), "application/x-www-form-urlencoded");
    // Fields stay in the given order, joined by '&'. Space becomes '+', while '+', '/' and ':' are
    // percent-encoded, e.g. "a b+c/d" becomes "a+b%2Bc%2Fd".
    EXPECT_EQ(received.body,
              "grant_type=authorization_code&code=a+b%2Bc%2Fd&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fx");
    EXPECT_EQ(response.statusCode, 200);
}

TEST(HttpClient, SendsAnyMethodWithTheBodyAsIs) {
    struct Case {
        std::string method;
        std::optional<std::string> body;
        HttpHeaders headers;
        std::string expectedContentType; // empty: the server sees none
    };
    const std::string propfind = R"(<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop/></d:propfind>)";
    // The PUT body is built with an explicit length of 11, so the embedded NUL and "data" survive.
    // This checks that the body is sent as bytes, not cut off at the NUL.
    const std::vector<Case> cases = {
        {"PROPFIND", propfind, {{"Depth", "1"}, {"Content-Type", "application/xml"}}, "application/xml"},
        {"PROPFIND", propfind, {{"Depth", "0"}}, ""}, // no invented content type
        {"DELETE", std::nullopt, {}, ""},
        {"PUT",
         std::string("binary\0data", 11),
         {{"Content-Type", "application/octet-stream"}},
         "application/octet-stream"},
        {"MKCOL", std::nullopt, {}, ""},
        {"POST", std::nullopt, {}, ""},
        {"GET", std::nullopt, {}, ""},
    };
    HttpsTestServer server(
        [](const ReceivedRequest&) { return ScriptedResponse::Text(207, "<multistatus/>"); });
    HttpClient client(TestCaTransport(), server.Origin());

    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& testCase = cases[index];
        HttpRequest request;
        request.method = testCase.method;
        request.uri = "/dav/spaces/case" + std::to_string(index);
        request.body = testCase.body;
        request.headers = testCase.headers;

        const HttpResponse response = client.Send(request);

        ASSERT_EQ(server.RequestCount(), index + 1);
        const ReceivedRequest received = server.Requests().back();
        EXPECT_EQ(received.method, testCase.method) << index;
        // A nullopt body must arrive as an empty one.
        EXPECT_EQ(received.body, testCase.body.value_or("")) << index;
        EXPECT_EQ(received.Header("Content-Type"), testCase.expectedContentType) << index;
        // No case may carry an Expect header, including those with a body.
        EXPECT_FALSE(received.HasHeader("Expect")) << index;
        for (const auto& [name, value] : testCase.headers) {
            EXPECT_EQ(received.Header(name), value) << index;
        }
        EXPECT_EQ(response.method, testCase.method);
        EXPECT_EQ(response.statusCode, 207);
        // With no phrase scripted, 207 arrives with its standard phrase.
        EXPECT_EQ(response.reasonPhrase, "Multi-Status");
        EXPECT_EQ(response.body, "<multistatus/>");
    }
}

TEST(HttpClient, ReportsStatusAndReasonPhraseWithoutThrowing) {
    struct Case {
        int status;
        std::string phraseOnTheWire; // empty: the server sends the standard one
        std::string expectedPhrase;
    };
    const std::vector<Case> cases = {
        {200, "", "OK"},
        {201, "", "Created"},
        {200, "Alles gut", "Alles gut"},
        {404, "", "Not Found"},
        {401, "Unauthorized", "Unauthorized"},
        {500, "Interner Fehler beim Speichern", "Interner Fehler beim Speichern"},
        {503, "", "Service Unavailable"},
        {299, "Custom Success", "Custom Success"},
    };
    HttpsTestServer server;
    HttpClient client(TestCaTransport(), server.Origin());
    for (const Case& testCase : cases) {
        // The handler captures the current case by reference and is replaced before each request,
        // so each response matches the case being checked.
        server.SetHandler([&](const ReceivedRequest&) {
            ScriptedResponse response = ScriptedResponse::Text(testCase.status, "body");
            response.reasonPhrase = testCase.phraseOnTheWire;
            return response;
        });

        const HttpResponse response = client.Get("/status");

        EXPECT_EQ(response.statusCode, testCase.status);
        EXPECT_EQ(response.reasonPhrase, testCase.expectedPhrase);
        // Success means 200 to 299 inclusive, so the custom 299 counts and 401, 404, 500 and 503
        // do not. None of these statuses makes the client throw.
        EXPECT_EQ(response.IsSuccessStatusCode(), testCase.status >= 200 && testCase.status <= 299);
        EXPECT_EQ(response.body, "body");
    }
}

// Keeps every head and every chunk. chunksBeforeHead records how many chunks had already arrived
// when the head came, so a test can require the head before any body.
class CollectingConsumer : public HttpBodyConsumer {
public:
    void OnResponseHead(const HttpResponse& head) override {
        heads.push_back(head);
        chunksBeforeHead = chunks;
    }
    void OnBodyChunk(std::span<const char> chunk) override {
        ++chunks;
        body.append(chunk.data(), chunk.size());
    }

    std::vector<HttpResponse> heads;
    std::size_t chunks = 0;
    std::size_t chunksBeforeHead = 0;
    std::string body;
};

// Builds 6 MiB (6,291,456 bytes) of letters. The index / 4093 term shifts the 26-letter cycle
// every 4093 bytes, so a chunk that is dropped, repeated or misplaced is unlikely to still match.
// For example, index 1 gives 'h', and index 4093 gives (28651 + 1) % 26 = 0, so 'a'.
std::string LargeBody() {
    std::string body(6 * 1024 * 1024, '\0');
    for (std::size_t index = 0; index < body.size(); ++index) {
        body[index] = static_cast<char>('a' + (index * 7 + index / 4093) % 26);
    }
    return body;
}

TEST(HttpClient, StreamsALargeBodyToTheConsumerInChunks) {
    const std::string large = LargeBody();
    HttpsTestServer server([&](const ReceivedRequest&) {
        ScriptedResponse response = ScriptedResponse::Text(200, large, "application/octet-stream");
        response.headers.emplace_back("X-Checksum", "sha1:whatever");
        return response;
    });
    HttpClient client(TestCaTransport(), server.Origin());
    CollectingConsumer consumer;

    HttpRequest request;
    request.uri = "/dav/spaces/client/art.mul";
    // With a consumer, the body goes to the consumer and the returned response keeps only the
    // head.
    const HttpResponse response = client.Send(request, consumer);

    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.statusCode, 200);
    ASSERT_EQ(consumer.heads.size(), 1U);
    EXPECT_EQ(consumer.chunksBeforeHead, 0U);
    EXPECT_EQ(consumer.heads.front().statusCode, 200);
    EXPECT_EQ(consumer.heads.front().requestUri, server.Origin() + "/dav/spaces/client/art.mul");
    EXPECT_EQ(FindHeader(consumer.heads.front().headers, "x-checksum"), "sha1:whatever");
    // A 6 MiB body must be split into more than one chunk.
    EXPECT_GT(consumer.chunks, 1U);
    // Compared with EXPECT_TRUE rather than EXPECT_EQ so that a failure does not print two 6 MiB
    // strings.
    EXPECT_TRUE(consumer.body == large) << "streamed body differs from the one sent";
}

// An empty 404 body still produces exactly one head and no chunks.
TEST(HttpClient, GivesTheHeadToAConsumerEvenWithoutBody) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(404, ""); });
    HttpClient client(TestCaTransport(), server.Origin());
    CollectingConsumer consumer;

    HttpRequest request;
    request.uri = "/missing";
    const HttpResponse response = client.Send(request, consumer);

    EXPECT_EQ(response.statusCode, 404);
    ASSERT_EQ(consumer.heads.size(), 1U);
    EXPECT_EQ(consumer.heads.front().reasonPhrase, "Not Found");
    EXPECT_EQ(consumer.chunks, 0U);
}

// Throws on the first chunk and inherits OnResponseHead unchanged.
class FailingConsumer : public HttpBodyConsumer {
public:
    void OnBodyChunk(std::span<const char>) override { throw std::logic_error("disk full"); }
};

TEST(HttpClient, AConsumerFailureEndsTheTransferAndArrivesAsIs) {
    const std::string large = LargeBody();
    HttpsTestServer server([&](const ReceivedRequest&) { return ScriptedResponse::Text(200, large); });
    HttpClient client(TestCaTransport(), server.Origin());
    FailingConsumer consumer;
    HttpRequest request;
    request.uri = "/big";

    // The consumer's exception must leave Send with its own type and message, not wrapped in
    // another error.
    try {
        client.Send(request, consumer);
        ADD_FAILURE() << "the consumer's failure did not arrive";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
    }

    EXPECT_EQ(client.Get("/after").statusCode, 200); // the transport is still usable
}

TEST(HttpClient, FollowsRedirectsAndNamesTheLastAddress) {
    // /old redirects with 302 to /between, which redirects with 301 to /new?x=1, which answers
    // 200: three requests in all.
    HttpsTestServer server([](const ReceivedRequest& request) {
        if (request.Path() == "/old") {
            ScriptedResponse response = ScriptedResponse::Redirect(302, "/between");
            // This redirect body must not show up in the final response.
            response.body = "<html>moved</html>";
            return response;
        }
        if (request.Path() == "/between") {
            ScriptedResponse response = ScriptedResponse::Redirect(301, "/new?x=1");
            response.headers.emplace_back("X-Only-On-Redirect", "yes");
            return response;
        }
        return ScriptedResponse::Text(200, "arrived");
    });
    HttpClient client(TestCaTransport(), server.Origin());

    const HttpResponse response = client.Get("/old");

    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "arrived");
    EXPECT_EQ(response.requestUri, server.Origin() + "/new?x=1");
    // Only the final response's headers are reported; headers from redirect hops, Location
    // included, are dropped.
    EXPECT_EQ(FindHeader(response.headers, "X-Only-On-Redirect"), std::nullopt);
    EXPECT_EQ(FindHeader(response.headers, "Location"), std::nullopt);
    EXPECT_EQ(server.RequestCount(), 3U);

    // When streaming through redirects, the consumer gets one head only, the final one, and only
    // the final body.
    CollectingConsumer consumer;
    HttpRequest streamed;
    streamed.uri = "/old";
    client.Send(streamed, consumer);
    ASSERT_EQ(consumer.heads.size(), 1U);
    EXPECT_EQ(consumer.heads.front().statusCode, 200);
    EXPECT_EQ(consumer.heads.front().requestUri, server.Origin() + "/new?x=1");
    EXPECT_EQ(consumer.body, "arrived");
}

TEST(HttpClient, LeavesRedirectsAloneWhenAskedTo) {
    HttpsTestServer server(
        [](const ReceivedRequest&) { return ScriptedResponse::Redirect(302, "/elsewhere"); });
    TransportOptions options = testing::TrustingTestCa();
    // With following switched off, the redirect itself is the result.
    options.followRedirects = false;
    HttpClient client(MakeCurlTransport(options), server.Origin());

    const HttpResponse response = client.Get("/old");

    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(response.reasonPhrase, "Found");
    EXPECT_EQ(FindHeader(response.headers, "Location"), "/elsewhere");
    EXPECT_EQ(response.requestUri, server.Origin() + "/old");
    EXPECT_EQ(server.RequestCount(), 1U);
}

TEST(HttpClient, RefusesARedirectToPlainHttp) {
    HttpsTestServer server;
    // The handler is set after construction because it needs server.Port(); the lambda captures
    // the server by reference.
    server.SetHandler([&](const ReceivedRequest&) {
        return ScriptedResponse::Redirect(302,
                                          "http://127.0.0.1:" + std::to_string(server.Port()) + "/plain");
    });
    HttpClient client(TestCaTransport(), server.Origin());

    // A redirect from HTTPS to plain http on the same host and port is refused with
    // HttpTransportError before a second request is made.
    EXPECT_THROW(client.Get("/old"), HttpTransportError);
    EXPECT_EQ(server.RequestCount(), 1U);
}

// Each thread is joined right away, so all 15 requests run one after another. One accepted
// connection means the kept-alive connection is shared across threads, not held per thread.
TEST(HttpClient, ReusesConnectionsForSequentialRequestsAcrossThreads) {
    HttpsTestServer server(Echo);
    HttpClient client(TestCaTransport(), server.Origin());

    for (int index = 0; index < 10; ++index) {
        EXPECT_EQ(client.Get("/sequential").statusCode, 200);
    }
    for (int thread = 0; thread < 5; ++thread) {
        std::jthread([&] { EXPECT_EQ(client.Get("/other-thread").statusCode, 200); }).join();
    }

    EXPECT_EQ(server.RequestCount(), 15U);
    EXPECT_EQ(server.AcceptedConnections(), 1U);
}

TEST(HttpClient, ParallelRequestsUseNoMoreConnectionsThanThreads) {
    HttpsTestServer server(Echo);
    HttpClient client(TestCaTransport(), server.Origin());
    constexpr int threadCount = 4;
    constexpr int requestsPerThread = 20;

    {
        // The block ends by destroying the jthreads, which joins them before the counts are read.
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back([&] {
                for (int index = 0; index < requestsPerThread; ++index) {
                    EXPECT_EQ(client.Get("/parallel").statusCode, 200);
                }
            });
        }
    }

    EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(threadCount * requestsPerThread));
    // At most one connection per thread that ran at once, i.e. at most 4.
    EXPECT_LE(server.AcceptedConnections(), static_cast<std::size_t>(threadCount));
}

#ifndef _WIN32
// A descriptor with its ports. A port is nullopt for non-IP sockets or when the lookup fails.
struct OpenSocket {
    int descriptor;
    std::optional<std::uint16_t> localPort; // TCP/IP sockets only
    std::optional<std::uint16_t> peerPort;
};

// Reads the port of an IPv4 or IPv6 address, converting it from network byte order. Any other
// family gives nullopt.
std::optional<std::uint16_t> PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> LocalPort(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    return PortOf(address);
}

// getpeername fails on a socket with no peer, such as a listening one, which gives nullopt.
std::optional<std::uint16_t> PeerPort(int descriptor) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    return PortOf(address);
}

// Every socket the process has open now, from /proc/self/fd.
std::vector<OpenSocket> OpenSockets() {
    std::vector<OpenSocket> sockets;
    // Each entry's file name is a descriptor number. fstat below keeps only sockets, which also
    // drops the directory's own descriptor.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int descriptor = std::stoi(entry.path().filename().string());
        struct stat status {};
        if (fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode)) {
            sockets.push_back({descriptor, LocalPort(descriptor), PeerPort(descriptor)});
        }
    }
    return sockets;
}

// A program the launcher starts (browser, game) must not inherit a connection. The test server runs in
// this process with sockets of its own (local port: the server's); every other socket is the client's.
#endif

TEST(HttpClient, KeptAliveConnectionsAreClosedOnExec) {
#ifdef _WIN32
    // The test needs /proc/self/fd and fcntl, which exist only in the POSIX branch.
    GTEST_SKIP()
        << "Windows has no /proc/self/fd to list the sockets; no socket handle is inheritable there, "
           "which the platform's socket tests check";
#else
    HttpsTestServer server(Echo);
    HttpClient client(TestCaTransport(), server.Origin());
    // A completed request leaves a kept-alive connection open to inspect.
    EXPECT_EQ(client.Get("/kept-alive").statusCode, 200);

    bool connectionToTheServerOpen = false;
    for (const OpenSocket& socket : OpenSockets()) {
        // The server's listening and accepted sockets have the server's port as their local port.
        // Skipping them leaves only the client's sockets.
        if (socket.localPort == server.Port()) {
            continue;
        }
        // The client's connection to the server is the one whose peer port is the server's port.
        connectionToTheServerOpen = connectionToTheServerOpen || socket.peerPort == server.Port();
        const int flags = fcntl(socket.descriptor, F_GETFD);
        ASSERT_NE(flags, -1);
        // FD_CLOEXEC closes the descriptor on exec, so a started program does not inherit the
        // socket.
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "socket " << socket.descriptor << " is inherited by programs";
    }
    EXPECT_TRUE(connectionToTheServerOpen) << "the connection was not kept alive";
#endif
}

} // namespace
} // namespace launcher::net
