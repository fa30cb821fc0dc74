#include "NetTestSupport.h"
#include "net/HttpClient.h"
#include "testkit/HttpsTestServer.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
        EXPECT_THAT(error.what(), HasSubstr("certificate"));
        EXPECT_THAT(error.what(), HasSubstr(server.Origin() + "/x"));
    }
    EXPECT_EQ(server.RequestCount(), 0U);
}

TEST(HttpFailure, ABrokenConnectionIsATransportError) {
    const std::vector<std::pair<std::string, ScriptedResponse>> cases = {
        {"closed without answer", ScriptedResponse::CloseWithoutAnswer()},
        {"dropped in the body", ScriptedResponse::PartialBodyThenDrop(std::string(100000, 'x'), 1000)},
        {"dropped after the head", ScriptedResponse::PartialBodyThenDrop("body", 0)},
    };
    for (const auto& [name, misbehaviour] : cases) {
        HttpsTestServer server([&](const ReceivedRequest&) { return misbehaviour; });
        HttpClient client(TestCaTransport(), server.Origin());

        EXPECT_THROW(client.Get("/x"), HttpTransportError) << name;
        EXPECT_GE(server.RequestCount(), 1U) << name;
    }
}

TEST(HttpFailure, AStalledServerRunsIntoTheStallLimit) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Stall(); });
    TransportOptions options = TrustingTestCa();
    options.stallLimit = std::chrono::seconds(1);
    HttpClient client(MakeCurlTransport(options), server.Origin());

    EXPECT_THROW(client.Get("/slow"), HttpTimeoutError);
}

TEST(HttpFailure, CancellationEndsAWaitingExchangeAsTimeout) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Stall(); });
    HttpClient client(TestCaTransport(), server.Origin()); // stall limit far away: only the stop ends it
    std::stop_source stop;

    auto exchange = std::async(std::launch::async, [&] { return client.Get("/wait", stop.get_token()); });
    ASSERT_TRUE(server.WaitForRequests(1));
    stop.request_stop();

    try {
        exchange.get();
        ADD_FAILURE() << "the cancelled exchange returned a response";
    } catch (const HttpTimeoutError& error) {
        EXPECT_THAT(error.what(), HasSubstr("abgebrochen"));
    }
}

TEST(HttpFailure, AnExchangeCancelledBeforeItStartsSendsNothing) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "x"); });
    HttpClient client(TestCaTransport(), server.Origin());
    std::stop_source stop;
    stop.request_stop();

    EXPECT_THROW(client.Get("/x", stop.get_token()), HttpTimeoutError);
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
