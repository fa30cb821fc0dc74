/*
 * Tests WaitForRedirect, the loop that serves a loopback listener until the sign-in redirect
 * arrives. RunningWait owns the listener and runs the wait on an async thread, so the test thread
 * can play the browser; Start must come before Result. Stray requests get the not-found page and
 * the wait goes on. A request whose target is exactly /oidc/callback with a query gets the
 * answered page and ends the wait with the parsed query parameters. Further tests cover idle
 * connections, the connection cap, the wait limit, stopping and a reset before any answer.
 */
#include "cloud/RedirectReceiver.h"

#include "CloudTestSupport.h"
#include "testkit/OutputCapture.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

namespace launcher::cloud {
namespace {

using test::BrowserConnection;
using test::BrowserGet;
using test::BrowserRequest;

// Built with the same formatter the receiver uses, so received pages can be compared byte for
// byte.
const std::string kNotFoundPage =
    FormatRedirectPage("404 Not Found", "Diese Adresse gehört nicht zum Varnholm Launcher.");
const std::string kAnsweredPage =
    FormatRedirectPage("200 OK", "Anmeldung abgeschlossen - dieses Fenster kann geschlossen werden.");

// WaitForRedirect running on its own thread, as in the sign-in.
class RunningWait {
public:
    // Both limits default to a minute, far beyond any test's run, so a test passes only when the
    // receiver itself answers.
    explicit RunningWait(std::chrono::milliseconds limit = std::chrono::minutes(1),
                         std::chrono::milliseconds idleLimit = std::chrono::minutes(1))
        : deadline_(std::chrono::steady_clock::now() + limit), idleLimit_(idleLimit) {}

    // Requesting stop ends a wait that never saw its callback; waiting on the future keeps the
    // thread from touching listener_ after it is destroyed.
    ~RunningWait() {
        stop_.request_stop();
        if (result_.valid()) {
            result_.wait();
        }
    }

    // The listener exists from construction, so its port can be connected to before Start, as the
    // reset test does.
    std::uint16_t Port() const { return listener_.Port(); }
    void Start() {
        // The lambda reads members through this, which is sound only because the destructor waits
        // for the future.
        result_ = std::async(std::launch::async, [this] {
            return WaitForRedirect(listener_, WaitLimit{deadline_, stop_.get_token()}, idleLimit_);
        });
    }
    void Stop() { stop_.request_stop(); }
    // A future can be read once, so Result is called at most once per wait.
    std::optional<QueryMap> Result() { return result_.get(); }

private:
    LoopbackListener listener_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds idleLimit_;
    std::stop_source stop_;
    std::future<std::optional<QueryMap>> result_;
};

struct StrayRequestCase {
    std::string name;
    std::string bytes;
    // ReadAnswer reads with the sending side still open, EndSendingAndReadAnswer half-closes
    // first, and Reset aborts the connection without reading.
    enum class Then { ReadAnswer, EndSendingAndReadAnswer, Reset } then = Then::ReadAnswer;
};

class StrayRequestTest : public ::testing::TestWithParam<StrayRequestCase> {};

TEST_P(StrayRequestTest, GetsTheNotFoundPageAndTheWaitGoesOn) {
    using Then = StrayRequestCase::Then;
    RunningWait wait;
    wait.Start();
    {
        BrowserConnection stray(wait.Port());
        stray.Send(GetParam().bytes);
        if (GetParam().then == Then::Reset) {
            stray.Reset();
        } else {
            if (GetParam().then == Then::EndSendingAndReadAnswer) {
                stray.EndSending();
            }
            EXPECT_EQ(stray.ReadToEnd(), kNotFoundPage);
        }
    }
    // Whatever the stray connection did, the wait still accepts the callback and returns its
    // parameters.
    EXPECT_EQ(BrowserGet(wait.Port(), "/oidc/callback?state=S&code=C"), kAnsweredPage);
    EXPECT_EQ(wait.Result(), (QueryMap{{"state", "S"}, {"code", "C"}}));
}

using Then = StrayRequestCase::Then;

// The path must match exactly and in case, a callback needs a query, and garbled or empty input is
// answered with the not-found page. A reset needs no answer but must not end the wait.
INSTANTIATE_TEST_SUITE_P(
    Requests, StrayRequestTest,
    ::testing::Values(StrayRequestCase{"Favicon", BrowserRequest(1, "/favicon.ico")},
                      StrayRequestCase{"CallbackWithoutQuery", BrowserRequest(1, "/oidc/callback")},
                      StrayRequestCase{"CallbackInOtherCase", BrowserRequest(1, "/OIDC/callback?code=C")},
                      StrayRequestCase{"LongerPath", BrowserRequest(1, "/oidc/callbacks?code=C")},
                      StrayRequestCase{"Root", BrowserRequest(1, "/")},
                      StrayRequestCase{"NoTarget", "GET\r\n\r\n"},
                      StrayRequestCase{"Binary", std::string("\x16\x03\x01\x00\xA5\x01\r\n", 8)},
                      StrayRequestCase{"EmptyThenOrderlyEnd", "", Then::EndSendingAndReadAnswer},
                      StrayRequestCase{"EmptyThenReset", "", Then::Reset},
                      StrayRequestCase{"RequestThenReset", BrowserRequest(1, "/favicon.ico"), Then::Reset}),
    [](const auto& info) { return info.param.name; });

struct CallbackCase {
    std::string name;
    std::vector<std::string> pieces; // sent one after the other
    QueryMap parameters;
    bool endSending = false; // half-close after the pieces
};

class CallbackTest : public ::testing::TestWithParam<CallbackCase> {};

// The browser keeps its connection open and reads the whole answer, which ends when the receiver
// closes.
TEST_P(CallbackTest, IsAnsweredAndYieldsItsParameters) {
    RunningWait wait;
    wait.Start();
    BrowserConnection browser(wait.Port());
    for (const auto& piece : GetParam().pieces) {
        browser.Send(piece);
    }
    if (GetParam().endSending) {
        browser.EndSending();
    }
    EXPECT_EQ(browser.ReadToEnd(), kAnsweredPage);
    EXPECT_EQ(wait.Result(), GetParam().parameters);
}

// Extra parameters are kept and percent-decoded, an empty query yields an empty map, and the
// method is ignored. The request line may arrive in pieces, need not be followed by headers, and
// counts even without a line end once the peer half-closes.
INSTANTIATE_TEST_SUITE_P(
    Requests, CallbackTest,
    ::testing::Values(
        CallbackCase{"ExtraParametersKept",
                     {BrowserRequest(1, "/oidc/callback?state=S&code=C&iss=https%3A%2F%2Fid")},
                     {{"state", "S"}, {"code", "C"}, {"iss", "https://id"}}},
        CallbackCase{"EmptyQuery", {BrowserRequest(1, "/oidc/callback?")}, {}},
        CallbackCase{"MethodNotLookedAt",
                     {"POST /oidc/callback?code=C HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
                     {{"code", "C"}}},
        CallbackCase{"RequestLineInPieces",
                     {"GET /oidc/cal", "lback?code=C&state=S HTTP/1.1\r", "\nHost: x\r\n\r\n"},
                     {{"code", "C"}, {"state", "S"}}},
        CallbackCase{"OnlyTheRequestLine", {"GET /oidc/callback?code=C HTTP/1.1\r\n"}, {{"code", "C"}}},
        CallbackCase{
            "NoLineEndBeforeThePeerStopsSending", {"GET /oidc/callback?code=C"}, {{"code", "C"}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(WaitForRedirectTest, AnIdleConnectionDoesNotHoldBackTheCallbackOnAnother) {
    RunningWait wait; // idle limit and wait limit of a minute: only serving side by side can pass
    wait.Start();
    // These connections never send anything, so a receiver serving one connection at a time would
    // wait on them.
    BrowserConnection speculative(wait.Port());
    BrowserConnection alsoSpeculative(wait.Port());

    EXPECT_EQ(BrowserGet(wait.Port(), "/oidc/callback?code=C"), kAnsweredPage);
    EXPECT_EQ(wait.Result(), (QueryMap{{"code", "C"}}));
    // The wait is over: the idle connections are closed without an answer.
    EXPECT_EQ(speculative.ReadToEnd(), "");
    EXPECT_EQ(alsoSpeculative.ReadToEnd(), "");
}

TEST(WaitForRedirectTest, AConnectionWithoutRequestLineGetsTheNotFoundPageAfterTheIdleLimit) {
    // With an idle limit of 100 ms, a request line that never ends is answered with the not-found
    // page once that time passes.
    RunningWait wait(std::chrono::minutes(1), std::chrono::milliseconds(100));
    wait.Start();
    BrowserConnection idle(wait.Port());
    idle.Send("GET /oidc/callback?code=C"); // a request line that never ends
    EXPECT_EQ(idle.ReadToEnd(), kNotFoundPage);

    EXPECT_EQ(BrowserGet(wait.Port(), "/oidc/callback?code=D"), kAnsweredPage);
    EXPECT_EQ(wait.Result(), (QueryMap{{"code", "D"}}));
}

TEST(WaitForRedirectTest, TheOldestIdleConnectionGivesWayWhenTooManyAreOpen) {
    RunningWait wait;
    wait.Start();
    std::vector<std::unique_ptr<BrowserConnection>> idle;
    // The loop opens one more connection than kMaxOpenConnections; the first one opened is
    // answered with the not-found page to make room.
    for (std::size_t count = 0; count <= kMaxOpenConnections; ++count) {
        idle.push_back(std::make_unique<BrowserConnection>(wait.Port()));
    }
    EXPECT_EQ(idle.front()->ReadToEnd(), kNotFoundPage);

    EXPECT_EQ(BrowserGet(wait.Port(), "/oidc/callback?code=C"), kAnsweredPage);
    EXPECT_EQ(wait.Result(), (QueryMap{{"code", "C"}}));
}

TEST(WaitForRedirectTest, EndsWithNothingWhenTheLimitPasses) {
    testkit::OutputCapture capture;
    // The 100 ms wait limit passes with no connection, so the result is empty and a timeout line
    // goes to standard error.
    RunningWait wait(std::chrono::milliseconds(100));
    wait.Start();
    EXPECT_EQ(wait.Result(), std::nullopt);
    capture.Stop();
    EXPECT_EQ(capture.StandardError(),
              "Warten auf die Antwort des Anmeldedienstes beendet: 'Die Wartezeit ist abgelaufen.'\n");
}

TEST(WaitForRedirectTest, EndsWithNothingWhenStoppedWhileAConnectionIsIdle) {
    testkit::OutputCapture capture;
    // Both limits are ten minutes, so only the stop request can end this wait while the partial
    // request keeps its connection idle.
    RunningWait wait(std::chrono::minutes(10), std::chrono::minutes(10));
    wait.Start();
    BrowserConnection idle(wait.Port());
    idle.Send("GET /oidc/callback?co");
    wait.Stop();
    EXPECT_EQ(wait.Result(), std::nullopt);
    capture.Stop();
    EXPECT_EQ(capture.StandardError(),
              "Warten auf die Antwort des Anmeldedienstes beendet: 'Das Warten wurde abgebrochen.'\n");
}

TEST(WaitForRedirectTest, EndsWithNothingWhenTheBrowserResetsBeforeTheAnswer) {
    testkit::OutputCapture capture;
    // The browser connects, sends and resets before Start, relying on the listener already
    // listening. The two-second limit bounds the wait, and only the start of the error line is
    // fixed.
    RunningWait wait(std::chrono::seconds(2));
    {
        BrowserConnection browser(wait.Port());
        browser.Send(BrowserRequest(wait.Port(), "/oidc/callback?code=C"));
        browser.Reset();
    }
    wait.Start();
    EXPECT_EQ(wait.Result(), std::nullopt);
    capture.Stop();
    EXPECT_THAT(capture.StandardError(),
                ::testing::StartsWith("Warten auf die Antwort des Anmeldedienstes beendet: '"));
}

} // namespace
} // namespace launcher::cloud
