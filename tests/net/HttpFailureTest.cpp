#include "NetTestSupport.h"
#include "net/Download.h"
#include "net/HttpClient.h"
#include "testkit/HttpsTestServer.h"

#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stop_token>
#include <thread>

namespace launcher::net {
namespace {

using ::testing::HasSubstr;
using testing::TestCaTransport;
using testing::TrustingTestCa;
using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

// A port on which nothing listens any more.
std::string ClosedOrigin() {
    const HttpsTestServer gone;
    return gone.Origin();
}

TEST(HttpFailure, ARefusedConnectionIsATransportError) {
    HttpClient client(TestCaTransport());
    client.SetRetryPolicy(testing::QuickRetries());

    EXPECT_THROW(client.Get(ClosedOrigin() + "/x"), HttpTransportError);
}

TEST(HttpFailure, AnUntrustedCertificateIsATransportError) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "secret"); });
    HttpClient client(
        MakeCurlTransport(TransportOptions{})); // the system trust store does not know the test CA

    try {
        client.Get(server.Origin() + "/x");
        ADD_FAILURE() << "a server with an unknown CA was accepted";
    } catch (const HttpTransportError& error) {
        EXPECT_THAT(error.what(),
                    ::testing::StartsWith("Das Zertifikat des Servers ist nicht vertrauenswürdig"));
        EXPECT_THAT(error.what(), HasSubstr(server.Origin() + "/x"));
    }
    EXPECT_EQ(server.RequestCount(), 0U);
}

TEST(HttpFailure, ABrokenConnectionIsATransportError) {
    struct Case {
        std::string name;
        ScriptedResponse misbehaviour;
    };
    const std::vector<Case> cases = {
        {"closed without answer", ScriptedResponse::CloseWithoutAnswer()},
        {"dropped in the body", ScriptedResponse::PartialBodyThenDrop(std::string(100000, 'x'), 1000)},
        {"dropped after the head", ScriptedResponse::PartialBodyThenDrop("body", 0)},
    };
    for (const Case& testCase : cases) {
        HttpsTestServer server([&](const ReceivedRequest&) { return testCase.misbehaviour; });
        HttpClient client(TestCaTransport(), server.Origin());
        client.SetRetryPolicy(testing::QuickRetries());

        try {
            client.Get("/x");
            ADD_FAILURE() << testCase.name << ": no failure";
        } catch (const HttpTransportError& error) {
            // The player reads German first; curl's words only follow in brackets.
            EXPECT_THAT(error.what(),
                        ::testing::AnyOf(
                            ::testing::StartsWith("Der Server hat die Verbindung ohne Antwort geschlossen"),
                            ::testing::StartsWith("Die Verbindung zum Server ist während der Übertragung "
                                                  "abgebrochen")))
                << testCase.name;
        }
        EXPECT_GE(server.RequestCount(), 1U) << testCase.name;
    }
}

TEST(HttpFailure, AStalledServerRunsIntoTheStallLimit) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Stall(); });
    TransportOptions options = TrustingTestCa();
    options.stallLimit = std::chrono::seconds(1);
    HttpClient client(MakeCurlTransport(options), server.Origin());
    client.SetRetryPolicy(RetryPolicy{.maximumAttempts = 1, .firstWait = {}, .longestRetryAfter = {}});

    EXPECT_THROW(client.Get("/slow"), HttpTimeoutError);
}

// A server that sends a few bytes now and then never stands still, yet must not hold a run for ever:
// below the minimum speed a transfer ends, and an answer read whole also has an overall limit.
TEST(HttpFailure, ATricklingServerEndsInTheTimeOut) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        ScriptedResponse trickle;
        bool streamed; // to a consumer, as downloads go; else read whole
        std::chrono::milliseconds wholeAnswerLimit;
        std::optional<TransferCause> cause; // nothing: the body arrives
    };
    // 16 bytes a second, far below the minimum speed (at 1 byte a second, as before, it would arrive
    // whole); 20 KiB a second, above it but too slow for the whole body to arrive within the overall
    // limit.
    const auto slow = ScriptedResponse::Trickle(std::string(256, 'x'), 4, 250ms);
    const auto steady = ScriptedResponse::Trickle(std::string(60 * 1024, 'x'), 2048, 100ms);
    const std::vector<Case> cases = {
        {"streamed below the minimum speed", slow, true, 1s, TransferCause::Stalled},
        {"read whole below the minimum speed", slow, false, 60s, TransferCause::Stalled},
        {"read whole beyond the overall limit", steady, false, 1s, TransferCause::TimedOut},
        {"streamed beyond the overall limit", steady, true, 1s, std::nullopt},
    };
    for (const auto& testCase : cases) {
        HttpsTestServer server([&](const ReceivedRequest&) { return testCase.trickle; });
        TransportOptions options = TrustingTestCa();
        options.stallLimit = 2s;
        options.wholeAnswerLimit = testCase.wholeAnswerLimit;
        HttpClient client(MakeCurlTransport(options), server.Origin());
        client.SetRetryPolicy(RetryPolicy{.maximumAttempts = 1, .firstWait = {}, .longestRetryAfter = {}});

        try {
            std::string received;
            if (testCase.streamed) {
                DownloadRequest request;
                request.uri = "/slow";
                MemorySink sink;
                Download(client, request, sink);
                received = sink.Bytes();
            } else {
                received = client.Get("/slow").body;
            }
            EXPECT_FALSE(testCase.cause) << testCase.name << ": the body arrived";
            EXPECT_EQ(received, testCase.trickle.body) << testCase.name;
        } catch (const HttpTimeoutError& error) {
            ASSERT_TRUE(testCase.cause) << testCase.name << ": " << error.what();
            EXPECT_EQ(error.Cause(), *testCase.cause) << testCase.name << ": " << error.what();
            EXPECT_THAT(error.what(), ::testing::StartsWith(TransferFailureText(*testCase.cause)))
                << testCase.name;
        }
    }
}

// Which token a cancellation case stops; the other one may be able to stop or not.
enum class Stopping { Request, Client };

struct CancellationCase {
    std::string name;
    Stopping stopping;
    bool otherCanStop;
};

const std::vector<CancellationCase>& CancellationCases() {
    static const std::vector<CancellationCase> cases = {
        {"request token alone", Stopping::Request, false},
        {"request token beside a client token", Stopping::Request, true},
        {"client token alone", Stopping::Client, false},
        {"client token beside a request token", Stopping::Client, true},
    };
    return cases;
}

// A client and a request with the tokens of one case; Stop() requests the stop of the case.
class CancellationSetup {
public:
    CancellationSetup(const CancellationCase& testCase, const std::string& origin)
        : client_(TestCaTransport(), origin, ClientToken(testCase)), requestToken_(RequestToken(testCase)),
          stopping_(testCase.stopping) {}

    HttpClient& Client() { return client_; }
    std::stop_token RequestToken() const { return requestToken_; }
    void Stop() { (stopping_ == Stopping::Client ? clientStop_ : requestStop_).request_stop(); }

private:
    std::stop_token ClientToken(const CancellationCase& testCase) const {
        return testCase.stopping == Stopping::Client || testCase.otherCanStop ? clientStop_.get_token()
                                                                              : std::stop_token();
    }
    std::stop_token RequestToken(const CancellationCase& testCase) const {
        return testCase.stopping == Stopping::Request || testCase.otherCanStop ? requestStop_.get_token()
                                                                               : std::stop_token();
    }

    std::stop_source clientStop_;
    std::stop_source requestStop_;
    HttpClient client_;
    std::stop_token requestToken_;
    Stopping stopping_;
};

// A stop is a failure of its own, neither a time-out nor a transport failure, so callers can tell it apart.
void ExpectCancelled(const std::function<HttpResponse()>& exchange, const std::string& name) {
    try {
        exchange();
        ADD_FAILURE() << name << ": the cancelled exchange returned a response";
    } catch (const HttpError& error) {
        EXPECT_TRUE(dynamic_cast<const HttpCancelledError*>(&error) != nullptr)
            << name << ": not a cancellation: " << error.what();
        EXPECT_TRUE(dynamic_cast<const HttpTimeoutError*>(&error) == nullptr)
            << name << ": a cancellation taken for a time-out";
        EXPECT_THAT(error.what(), HasSubstr("Anfrage abgebrochen: GET https://")) << name;
    }
}

TEST(HttpFailure, AStopThroughTheRequestOrTheClientEndsAWaitingExchange) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Stall(); });
    for (const CancellationCase& testCase : CancellationCases()) {
        CancellationSetup setup(testCase, server.Origin()); // stall limit far away: only the stop ends it
        const std::size_t requestsBefore = server.RequestCount();

        auto exchange =
            std::async(std::launch::async, [&] { return setup.Client().Get("/wait", setup.RequestToken()); });
        ASSERT_TRUE(server.WaitForRequests(requestsBefore + 1)) << testCase.name;
        setup.Stop();

        ExpectCancelled([&] { return exchange.get(); }, testCase.name);
    }
}

TEST(HttpFailure, AnExchangeStoppedBeforeItStartsSendsNothing) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "x"); });
    for (const CancellationCase& testCase : CancellationCases()) {
        CancellationSetup setup(testCase, server.Origin());
        setup.Stop();

        ExpectCancelled([&] { return setup.Client().Get("/x", setup.RequestToken()); }, testCase.name);
    }
    EXPECT_EQ(server.RequestCount(), 0U);
}

TEST(HttpFailure, AnAddressThatCannotBeFormedIsATransportError) {
    HttpClient withoutBase(TestCaTransport());
    HttpClient withBase(TestCaTransport(), "https://cloud.invalid");
    for (const std::string uri : {"", "relative/path", "https://", "https://cloud.invalid/with blank"}) {
        EXPECT_THROW(withoutBase.Get(uri), HttpTransportError) << uri;
    }
    EXPECT_THROW(withBase.Get(""), HttpTransportError);
    EXPECT_THROW(withBase.PostForm("", {{"a", "b"}}), HttpTransportError);
}

TEST(HttpFailure, AHeaderWithALineBreakIsRefused) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "x"); });
    HttpClient client(TestCaTransport(), server.Origin());
    HttpRequest request;
    request.uri = "/x";
    request.headers = {{"X-Smuggled", "a\r\nX-Other: b"}};

    EXPECT_THROW(client.Send(request), HttpTransportError);
    EXPECT_EQ(server.RequestCount(), 0U);
}

TEST(HttpsTestServer, StopsWhileAConnectionStalls) {
    auto server =
        std::make_unique<HttpsTestServer>([](const ReceivedRequest&) { return ScriptedResponse::Stall(); });
    HttpClient client(TestCaTransport(), server->Origin());

    auto exchange = std::async(std::launch::async, [&] { return client.Get("/stalled"); });
    ASSERT_TRUE(server->WaitForRequests(1));
    server.reset();

    EXPECT_THROW(exchange.get(), HttpTransportError);
}

} // namespace
} // namespace launcher::net
