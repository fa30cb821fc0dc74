/*
 * Tests the full sign-in of the cloud service, step by step. It covers discovery through webfinger
 * and the provider configuration, the authorization URL given to the browser, the loopback
 * redirect, the code redemption at the token endpoint, naming the player from the ID token or
 * userinfo, and what each failure prints and leaves behind. SignInTest replaces the browser with a
 * scripted callback kept behind a mutex, since some tests run DoLogin on other threads while
 * reading its records. By default the browser answers with a good redirect; tests swap it with
 * SetBrowser or rebuild the service with UseService for other limits or a stop token.
 */
#include "CloudTestSupport.h"
#include "cloud/NextcloudService.h"
#include "log/LogService.h"
#include "net/Url.h"
#include "testkit/FakeWindow.h"
#include "testkit/OutputCapture.h"
#include "testkit/TempFolder.h"

#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace launcher::cloud {
namespace {

using test::AuthorizationRequestSeen;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ScriptedResponse;

// Lines and pages the sign-in is expected to send to the window and the browser.
const std::string kWaitLine = "Warte darauf, dass sich eingeloggt wurde...";
const std::string kTimeoutLine = "...TIMEOUT - bitte erneut versuchen!";
const std::string kAnsweredPage =
    FormatRedirectPage("200 OK", "Anmeldung abgeschlossen - dieses Fenster kann geschlossen werden.");
const std::string kNotFoundPage =
    FormatRedirectPage("404 Not Found", "Diese Adresse gehört nicht zum Varnholm Launcher.");

// The window receives this as one sent line, with the URL after a newline.
std::string UrlLine(const std::string& url) {
    return "Rufe den Browser mit folgender URL auf:\n" + url;
}

// The query a provider sends back after a successful sign-in.
std::string GoodAnswer(const AuthorizationRequestSeen& seen) {
    // A matching state, a code that the fake token endpoint redeems, and a percent-encoded issuer
    // parameter that the sign-in must tolerate.
    return "state=" + seen.state + "&code=the-code&iss=" + net::PercentEncodeDataString("https://id.example");
}

std::string AnswerRedirect(const AuthorizationRequestSeen& seen, const std::string& query) {
    // Returns the page the receiver sent back for this query.
    return test::BrowserGet(seen.port, "/oidc/callback?" + query);
}

class SignInTest : public ::testing::Test {
protected:
    using Browser = std::function<void(const AuthorizationRequestSeen&)>;

    // Every test starts with a default service and may replace it.
    SignInTest() { UseService(); }

    // A service whose browser is the scripted one of this test.
    void UseService(LoginOptions options = {}, std::stop_token stop = {}) {
        // Any openBrowser in the given options is overwritten, so every service built here uses
        // the scripted browser.
        options.openBrowser = [this](const std::string& url) { OpenBrowser(url); };
        // Replacing the pointer destroys the previous service, so an earlier attempt cannot count
        // as still running.
        service = std::make_unique<NextcloudService>(cloud.Settings(), std::move(options), std::move(stop));
    }

    // Guarded because OpenBrowser reads browser_ on whichever thread runs DoLogin.
    void SetBrowser(Browser browser) {
        const std::lock_guard lock(mutex_);
        browser_ = std::move(browser);
    }

    std::vector<AuthorizationRequestSeen> Opened() const {
        const std::lock_guard lock(mutex_);
        return opened_;
    }

    std::vector<std::string> BrowserAnswers() const {
        const std::lock_guard lock(mutex_);
        return browserAnswers_;
    }

    // Records what the browser saw and lets it answer the redirect with the query.
    Browser Answering(std::function<std::string(const AuthorizationRequestSeen&)> query) {
        // The recorded page is pushed only after the redirect returns, so BrowserAnswers lists
        // pages in answer order.
        return [this, query = std::move(query)](const AuthorizationRequestSeen& seen) {
            const auto answer = AnswerRedirect(seen, query(seen));
            const std::lock_guard lock(mutex_);
            browserAnswers_.push_back(answer);
        };
    }

    // The drives request runs whatever the outcome, so a test can see whether the main client
    // carries the bearer header.
    bool SignInAndRequestDrives() {
        const bool signedIn = service->DoLogin(window);
        service->MainClient().Get("/graph/v1.0/me/drives");
        return signedIn;
    }

    // Returns the lines after the URL line, or every line when no URL line was sent.
    std::vector<std::string> LinesAfterUrl() const {
        const auto lines = window.SentLines();
        const auto url = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("Rufe den Browser");
        });
        return url == lines.end() ? lines : std::vector<std::string>(url + 1, lines.end());
    }

    // A sign-in that has ended, in whatever way, lets the next one begin: that one asks the cloud for its
    // sign-in service again, where a sign-in still under way would only have the browser opened again.
    void ExpectTheNextSignInBegins() {
        // Discovery is made to fail so the next sign-in ends early; a larger webfinger count shows
        // it began anew.
        cloud.SetRoute("/.well-known/webfinger", ScriptedResponse::Text(404, "Not Found"));
        const auto asked = cloud.RequestsTo("/.well-known/webfinger").size();
        EXPECT_FALSE(service->DoLogin(window));
        EXPECT_GT(cloud.RequestsTo("/.well-known/webfinger").size(), asked)
            << "the sign-in still counts as running";
    }

    void ExpectLoggedOut() {
        EXPECT_EQ(service->UserName(), std::nullopt);
        EXPECT_FALSE(service->HasAccessToken());
        // Logged out, the main client still has its default headers, only without Authorization.
        EXPECT_FALSE(service->MainClient().DefaultHeaders().empty());
        EXPECT_EQ(net::FindHeader(service->MainClient().DefaultHeaders(), "Authorization"), std::nullopt);
    }

    test::FakeCloud cloud;
    testkit::FakeWindow window;
    std::unique_ptr<NextcloudService> service;

private:
    // The browser is copied under the lock and called outside it, because Answering's callback
    // locks mutex_ itself and the mutex is not recursive.
    void OpenBrowser(const std::string& url) {
        const auto seen = AuthorizationRequestSeen::FromUrl(url);
        Browser browser;
        {
            const std::lock_guard lock(mutex_);
            opened_.push_back(seen);
            browser = browser_;
        }
        // A throwing browser becomes a test failure instead of an exception inside the service's
        // browser call.
        try {
            browser(seen);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the scripted browser failed: " << error.what();
        }
    }

    mutable std::mutex mutex_;
    // Answering captures this, which is sound here since the callback only runs while the fixture
    // lives.
    Browser browser_ = Answering(GoodAnswer);
    std::vector<AuthorizationRequestSeen> opened_;
    std::vector<std::string> browserAnswers_;
};

TEST_F(SignInTest, SucceedsAndAttachesTheAccessTokenToTheMainClientOnly) {
    testkit::TempFolder folder;
    // The log is made current so its file can be searched for the token, then detached and
    // disposed before it is read.
    const auto log = std::make_shared<LogService>(folder / "log.txt");
    LogService::SetCurrent(log);
    testkit::OutputCapture capture;
    const bool signedIn = SignInAndRequestDrives();
    capture.Stop();
    LogService::SetCurrent(nullptr);
    log->Dispose();

    ASSERT_TRUE(signedIn);
    ASSERT_EQ(Opened().size(), 1u);
    const auto seen = Opened().front();
    EXPECT_THAT(window.SentLines(),
                ElementsAre(kWaitLine, UrlLine(seen.url), "Login erfolgreich als 'Alrik'"));
    EXPECT_THAT(BrowserAnswers(), ElementsAre(kAnsweredPage));
    // The window is raised to topmost for the wait and lowered again afterwards.
    EXPECT_THAT(window.TopmostChanges(), ElementsAre(true, false));
    EXPECT_EQ(service->UserName(), "Alrik");
    EXPECT_EQ(service->ClientId(), test::kClientId);
    ASSERT_TRUE(service->ProviderConfiguration().has_value());
    EXPECT_EQ(service->ProviderConfiguration()->Issuer, cloud.Issuer());

    // The authorization request.
    EXPECT_THAT(seen.url, StartsWith(cloud.Issuer() + "/auth?response_type=code&client_id=varnholm-desktop&"
                                                      "redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    // The redirect URI names the loopback address and the listener's own port.
    EXPECT_EQ(seen.redirectUri, "http://127.0.0.1:" + std::to_string(seen.port) + "/oidc/callback");
    EXPECT_EQ(seen.parameters.at("scope"), "openid profile email");
    EXPECT_EQ(seen.parameters.at("code_challenge_method"), "S256");
    // Nonce and state are each 43 characters, the length of 32 bytes in unpadded base64url.
    EXPECT_EQ(seen.parameters.at("nonce").size(), 43u);
    EXPECT_EQ(seen.state.size(), 43u);
    // Nonce and state must be drawn separately.
    EXPECT_NE(seen.parameters.at("nonce"), seen.state);

    // The code is redeemed through the direct client with the verifier of the challenge.
    const auto tokenRequests = cloud.RequestsTo("/idp/token");
    ASSERT_EQ(tokenRequests.size(), 1u);
    const auto& tokenRequest = tokenRequests.front();
    EXPECT_EQ(tokenRequest.method, "POST");
    EXPECT_THAT(tokenRequest.Header("Content-Type"), StartsWith("application/x-www-form-urlencoded"));
    EXPECT_FALSE(tokenRequest.HasHeader("OCS-APIREQUEST"));
    EXPECT_FALSE(tokenRequest.HasHeader("Authorization"));
    // The verifier is taken from the form and the challenge recomputed from it, proving the pair
    // matches the authorization request.
    const auto form = ParseQuery(tokenRequest.body);
    const auto verifier = form.at("code_verifier");
    EXPECT_EQ(tokenRequest.body, "grant_type=authorization_code&code=the-code&redirect_uri=" +
                                     net::PercentEncodeDataString(seen.redirectUri) +
                                     "&client_id=varnholm-desktop&code_verifier=" + verifier);
    EXPECT_EQ(ComputeCodeChallenge(verifier), seen.parameters.at("code_challenge"));
    // A name found in the ID token means userinfo is never asked.
    EXPECT_TRUE(cloud.RequestsTo("/idp/userinfo").empty()) << "the ID token names the player";

    // The main client: the cloud header always, the bearer header only after the sign-in.
    const auto webFinger = cloud.RequestsTo("/.well-known/webfinger");
    ASSERT_EQ(webFinger.size(), 1u);
    EXPECT_EQ(webFinger[0].Header("OCS-APIREQUEST"), "true");
    EXPECT_FALSE(webFinger[0].HasHeader("Authorization"));
    const auto drives = cloud.RequestsTo("/graph/v1.0/me/drives");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].Header("OCS-APIREQUEST"), "true");
    EXPECT_EQ(drives[0].Header("Authorization"), "Bearer " + std::string(test::kAccessToken));

    // The token shows nowhere but in that header; direct-client requests leave no trace.
    const std::string token(test::kAccessToken);
    EXPECT_THAT(capture.StandardOutput(), HasSubstr("Authorization: Bearer "));
    EXPECT_THAT(capture.StandardOutput(), Not(HasSubstr(token)));
    EXPECT_THAT(capture.StandardError(), Not(HasSubstr(token)));
    EXPECT_THAT(window.SentTexts(), Not(Contains(HasSubstr(token))));
    EXPECT_THAT(testkit::ReadWholeFile(folder / "log.txt"), Not(HasSubstr(token)));
    EXPECT_THAT(testkit::ReadWholeFile(folder / "log.txt"), HasSubstr("Login erfolgreich als"));
    // Provider endpoints are reached through the direct client, so none of their paths may appear
    // in the main client's dump.
    for (const auto* directPath : {"/idp/token", "/idp/userinfo", "openid-configuration"}) {
        EXPECT_THAT(capture.StandardOutput(), Not(HasSubstr(directPath)));
    }

    // The listener is gone with the attempt.
    EXPECT_TRUE(test::ConnectionRefused(seen.port));
    // A successful sign-in has ended too, so the next one starts with discovery.
    ExpectTheNextSignInBegins();
}

struct AnswerCase {
    std::string name;
    // Builds the redirect query from the state the browser saw.
    std::function<std::string(const std::string& state)> query;
    std::string line;
};

void PrintTo(const AnswerCase& answerCase, std::ostream* out) {
    *out << answerCase.name;
}

const std::string kForeignLine =
    "Die Antwort des Anmeldedienstes gehört nicht zu diesem Login-Versuch. Login abgebrochen!";
const std::string kNoCodeLine =
    "Die Antwort des Anmeldedienstes enthält keinen Authorization Code. Login abgebrochen!";

// Flips the case of each ASCII letter and leaves other characters alone, so "aB1" becomes "Ab1".
// The unsigned char cast keeps negative char values out of isupper.
std::string SwappedCase(std::string text) {
    for (auto& letter : text) {
        letter = std::isupper(static_cast<unsigned char>(letter)) ? static_cast<char>(std::tolower(letter))
                                                                  : static_cast<char>(std::toupper(letter));
    }
    return text;
}

class RefusedAnswerTest : public SignInTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(RefusedAnswerTest, EndsWithItsLineBeforeAnyRedemption) {
    // GetParam is static in WithParamInterface, so the lambda needs no capture to reach it.
    SetBrowser(Answering([](const AuthorizationRequestSeen& seen) { return GetParam().query(seen.state); }));

    EXPECT_FALSE(service->DoLogin(window));

    EXPECT_THAT(LinesAfterUrl(), ElementsAre(GetParam().line));
    // A refused redirect still gets the answered page, since the receiver only ends the wait.
    EXPECT_THAT(BrowserAnswers(), ElementsAre(kAnsweredPage));
    // No code is redeemed once the redirect is refused.
    EXPECT_TRUE(cloud.RequestsTo("/idp/token").empty());
    ExpectLoggedOut();
    // The listener is closed once the attempt ends.
    EXPECT_TRUE(test::ConnectionRefused(Opened().front().port));
}

// An error parameter is reported before the state is looked at, even with a foreign state. The
// state must match exactly and in case, and a missing or empty state counts as foreign. A missing
// code is checked last. Both + and %20 decode to a space in the description.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedAnswerTest,
    ::testing::Values(
        AnswerCase{"ProviderError", [](const std::string&) { return "error=access_denied"; },
                   "Der Anmeldedienst hat den Login abgelehnt: 'access_denied' - ''"},
        AnswerCase{"ProviderErrorWithDescription",
                   [](const std::string& state) {
                       return "error=access_denied&error_description=Vom+Spieler%20abgebrochen&state=" +
                              state;
                   },
                   "Der Anmeldedienst hat den Login abgelehnt: 'access_denied' - 'Vom Spieler abgebrochen'"},
        AnswerCase{"ErrorComesBeforeTheStateTest",
                   [](const std::string&) { return "error=server_error&state=fremd&code=C"; },
                   "Der Anmeldedienst hat den Login abgelehnt: 'server_error' - ''"},
        AnswerCase{"ForeignState", [](const std::string&) { return "state=fremd&code=C"; }, kForeignLine},
        AnswerCase{"StateInOtherCase",
                   [](const std::string& state) { return "state=" + SwappedCase(state) + "&code=C"; },
                   kForeignLine},
        AnswerCase{"StateWithMore", [](const std::string& state) { return "state=" + state + "x&code=C"; },
                   kForeignLine},
        AnswerCase{"NoState", [](const std::string&) { return "code=C"; }, kForeignLine},
        AnswerCase{"EmptyState", [](const std::string&) { return "state=&code=C"; }, kForeignLine},
        AnswerCase{"NoCode", [](const std::string& state) { return "state=" + state + "&iss=x"; },
                   kNoCodeLine}),
    [](const auto& info) { return info.param.name; });

// A refused later attempt keeps the earlier login, and nothing is revoked.
TEST_F(SignInTest, ARefusedAttemptLeavesAPlayerWhoWasLoggedInLoggedIn) {
    ASSERT_TRUE(service->DoLogin(window));
    SetBrowser(Answering([](const AuthorizationRequestSeen&) { return "error=access_denied"; }));

    EXPECT_FALSE(SignInAndRequestDrives());

    EXPECT_EQ(service->UserName(), "Alrik");
    // The drives request made after the refused attempt still carries the first token.
    EXPECT_EQ(cloud.RequestsTo("/graph/v1.0/me/drives").at(0).Header("Authorization"),
              "Bearer " + std::string(test::kAccessToken));
    EXPECT_TRUE(cloud.RequestsTo("/idp/revoke").empty());
}

TEST_F(SignInTest, StrayRequestsBeforeTheRedirectGetTheNotFoundPage) {
    std::vector<std::string> strayAnswers;
    // strayAnswers is captured by reference and written only by the browser call, which ends
    // before DoLogin returns.
    SetBrowser([&](const AuthorizationRequestSeen& seen) {
        strayAnswers.push_back(test::BrowserGet(seen.port, "/favicon.ico"));
        {
            // This connection sends nothing and half-closes, and still gets the not-found page.
            test::BrowserConnection empty(seen.port);
            empty.EndSending();
            strayAnswers.push_back(empty.ReadToEnd());
        }
        // A callback without a query is a stray request too.
        strayAnswers.push_back(test::BrowserGet(seen.port, "/oidc/callback"));
        strayAnswers.push_back(AnswerRedirect(seen, GoodAnswer(seen)));
    });

    EXPECT_TRUE(service->DoLogin(window));

    EXPECT_THAT(strayAnswers, ElementsAre(kNotFoundPage, kNotFoundPage, kNotFoundPage, kAnsweredPage));
    EXPECT_THAT(LinesAfterUrl(), ElementsAre("Login erfolgreich als 'Alrik'"));
}

TEST_F(SignInTest, AnIdleConnectionDoesNotHoldBackTheRedirectOnASecondOne) {
    // Only serving connections side by side can finish before the wait limit.
    UseService(
        LoginOptions{.waitLimit = std::chrono::seconds(30), .idleConnectionLimit = std::chrono::minutes(5)});
    // Kept outside the callback so the connection stays open through the sign-in and can be read
    // afterwards.
    std::unique_ptr<test::BrowserConnection> speculative;
    SetBrowser([&](const AuthorizationRequestSeen& seen) {
        speculative = std::make_unique<test::BrowserConnection>(seen.port);
        AnswerRedirect(seen, GoodAnswer(seen));
    });

    EXPECT_TRUE(service->DoLogin(window));
    EXPECT_THAT(LinesAfterUrl(), ElementsAre("Login erfolgreich als 'Alrik'"));
    // After the sign-in, the idle connection is closed without any answer.
    EXPECT_EQ(speculative->ReadToEnd(), "");
}

TEST_F(SignInTest, EndsWithTheTimeoutLineWhenNoAnswerComes) {
    // A 300 ms wait limit with a browser that never answers forces the timeout.
    UseService(LoginOptions{.waitLimit = std::chrono::milliseconds(300)});
    SetBrowser([](const AuthorizationRequestSeen&) {});
    testkit::OutputCapture capture;

    EXPECT_FALSE(service->DoLogin(window));

    capture.Stop();
    EXPECT_THAT(window.SentLines(), ElementsAre(kWaitLine, UrlLine(Opened().at(0).url), kTimeoutLine));
    EXPECT_EQ(capture.StandardError(),
              "Warten auf die Antwort des Anmeldedienstes beendet: 'Die Wartezeit ist abgelaufen.'\n");
    // The listener is closed even when the wait times out.
    EXPECT_TRUE(test::ConnectionRefused(Opened().at(0).port));
    ExpectLoggedOut();
    ExpectTheNextSignInBegins();
}

TEST_F(SignInTest, ASecondLoginDuringTheWaitReopensTheBrowserAndEndsAtOnce) {
    std::promise<void> firstOpened;
    // The promise is set only by this first browser; it is replaced before the second DoLogin can
    // open it again.
    SetBrowser([&](const AuthorizationRequestSeen&) { firstOpened.set_value(); });
    // The first login blocks in its wait on another thread until some browser answers its
    // redirect.
    auto first = std::async(std::launch::async, [&] { return service->DoLogin(window); });
    firstOpened.get_future().wait();
    SetBrowser(Answering(GoodAnswer));

    // A second login during the wait only reopens the browser with the same URL and returns false
    // at once. That browser answers the first attempt's redirect, which is why the first login
    // succeeds.
    EXPECT_FALSE(service->DoLogin(window));

    EXPECT_TRUE(first.get());
    const auto opened = Opened();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].url, opened[1].url);
    EXPECT_THAT(window.SentLines(), ElementsAre(kWaitLine, UrlLine(opened[0].url), UrlLine(opened[0].url),
                                                "Login erfolgreich als 'Alrik'"));
    // The second login makes no discovery request of its own.
    EXPECT_EQ(cloud.RequestsTo("/.well-known/webfinger").size(), 1u) << "the second login asks nobody";
}

TEST_F(SignInTest, TheLaunchersStopEndsARunningWaitAndTheLoginsAfterIt) {
    std::stop_source stop;
    // The stop token passed to the service ends the ten-minute wait well before its limit.
    UseService(LoginOptions{.waitLimit = std::chrono::minutes(10)}, stop.get_token());
    std::promise<void> opened;
    SetBrowser([&](const AuthorizationRequestSeen&) { opened.set_value(); });
    testkit::OutputCapture capture;
    auto login = std::async(std::launch::async, [&] { return service->DoLogin(window); });
    opened.get_future().wait();

    stop.request_stop();

    EXPECT_FALSE(login.get());
    // Once stopped, later logins fail at once with an error line instead of waiting.
    EXPECT_FALSE(service->DoLogin(window));
    capture.Stop();
    const auto lines = window.SentLines();
    // The four lines are wait, URL, timeout, and the error from the login tried after the stop.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], kTimeoutLine);
    EXPECT_THAT(lines[3], StartsWith("Fehler beim Login: '"));
    EXPECT_THAT(capture.StandardError(), HasSubstr("Das Warten wurde abgebrochen."));
    EXPECT_TRUE(test::ConnectionRefused(Opened().at(0).port));
}

struct TokenCase {
    std::string name;
    ScriptedResponse response;
    std::vector<std::string> lines; // after the URL line; {token} is the token endpoint
};

void PrintTo(const TokenCase& tokenCase, std::ostream* out) {
    *out << tokenCase.name;
}

class TokenRefusalTest : public SignInTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenRefusalTest, EndsWithItsLineAndStaysLoggedOut) {
    cloud.SetRoute("/idp/token", GetParam().response);

    EXPECT_FALSE(service->DoLogin(window));

    std::vector<std::string> expected;
    for (auto line : GetParam().lines) {
        // Only the first placeholder is replaced, seven characters wide, by the token endpoint's
        // address.
        if (const auto at = line.find("{token}"); at != std::string::npos) {
            line.replace(at, 7, cloud.Issuer() + "/token");
        }
        expected.push_back(line);
    }
    EXPECT_EQ(LinesAfterUrl(), expected);
    ExpectLoggedOut();
    // A refused token exchange asks for no name and revokes nothing.
    EXPECT_TRUE(cloud.RequestsTo("/idp/userinfo").empty());
    EXPECT_TRUE(cloud.RequestsTo("/idp/revoke").empty());
}

const std::string kNoTokenLine = "Der Anmeldedienst hat keinen Access Token ausgestellt: ";

// The line names the error and its description. Without an error code the HTTP reason phrase
// stands in, as in 'OK' or 'Unauthorized'. A body that is not a usable token object, such as HTML,
// null or a text expiry, first adds an unreadable-answer line.
INSTANTIATE_TEST_SUITE_P(
    Answers, TokenRefusalTest,
    ::testing::Values(
        TokenCase{
            "InvalidGrant",
            ScriptedResponse::Json(400, R"({"error":"invalid_grant","error_description":"Code not valid"})"),
            {kNoTokenLine + "'invalid_grant' - 'Code not valid'"}},
        TokenCase{"NoTokenNoError",
                  ScriptedResponse::Json(200, R"({"token_type":"Bearer"})"),
                  {kNoTokenLine + "'OK' - ''"}},
        TokenCase{"EmptyToken",
                  ScriptedResponse::Json(200, R"({"access_token":""})"),
                  {kNoTokenLine + "'OK' - ''"}},
        TokenCase{"EmptyErrorGivesTheReasonPhrase",
                  ScriptedResponse::Json(401, R"({"error":"","error_description":"abgelaufen"})"),
                  {kNoTokenLine + "'Unauthorized' - 'abgelaufen'"}},
        TokenCase{"HtmlErrorPage",
                  ScriptedResponse::Text(200, "<html>Fehler</html>", "text/html"),
                  {"Unverständliche Antwort von '{token}' - 'OK'", kNoTokenLine + "'OK' - ''"}},
        TokenCase{
            "JsonNull",
            ScriptedResponse::Json(502, "null"),
            {"Unverständliche Antwort von '{token}' - 'Bad Gateway'", kNoTokenLine + "'Bad Gateway' - ''"}},
        TokenCase{"ExpiryAsText",
                  ScriptedResponse::Json(200, R"({"access_token":"t","expires_in":"300"})"),
                  {"Unverständliche Antwort von '{token}' - 'OK'", kNoTokenLine + "'OK' - ''"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignInTest, AConnectionDroppedByTheTokenEndpointIsAFailedExchange) {
    // The token endpoint closes the connection without answering, which is reported as a general
    // login error.
    cloud.SetRoute("/idp/token", ScriptedResponse::CloseWithoutAnswer());
    EXPECT_FALSE(service->DoLogin(window));
    EXPECT_THAT(LinesAfterUrl(), ElementsAre(StartsWith("Fehler beim Login: '")));
    ExpectLoggedOut();
}

struct NamingCase {
    std::string name;
    std::optional<nlohmann::json> idTokenPayload; // nothing: no ID token; a string: the token as is
    std::optional<ScriptedResponse> userInfo;     // nothing: the provider names no userinfo endpoint
    std::vector<std::string> lines;               // after the URL line; {userinfo} is the endpoint
    bool userInfoAsked;
    std::string standardError; // expected start; empty: nothing written
};

void PrintTo(const NamingCase& namingCase, std::ostream* out) {
    *out << namingCase.name;
}

class NamingTest : public SignInTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(NamingTest, NamesThePlayerOrLogsOutAgain) {
    const auto& param = GetParam();
    // Every case gets a valid access token, so only the naming step decides the outcome.
    nlohmann::json tokens{{"access_token", test::kAccessToken}};
    if (param.idTokenPayload) {
        // A string payload is used as the raw ID token; any other JSON is made into one by
        // MakeIdToken.
        tokens["id_token"] = param.idTokenPayload->is_string() ? param.idTokenPayload->get<std::string>()
                                                               : test::MakeIdToken(*param.idTokenPayload);
    }
    cloud.SetJson("/idp/token", tokens);
    if (param.userInfo) {
        cloud.SetRoute("/idp/userinfo", *param.userInfo);
    } else {
        // With no route scripted, the endpoint is removed from the configuration instead.
        cloud.PatchConfiguration({{"userinfo_endpoint", nullptr}});
    }
    testkit::OutputCapture capture;
    const bool signedIn = SignInAndRequestDrives();
    capture.Stop();

    std::vector<std::string> expected;
    for (auto line : param.lines) {
        // Only the first placeholder is replaced, ten characters wide, by the userinfo endpoint's
        // address.
        if (const auto at = line.find("{userinfo}"); at != std::string::npos) {
            line.replace(at, 10, cloud.Issuer() + "/userinfo");
        }
        expected.push_back(line);
    }
    EXPECT_EQ(LinesAfterUrl(), expected);
    // A case counts as named when its last expected line is the success line, and only then may
    // DoLogin return true.
    const bool named = !expected.empty() && expected.back().starts_with("Login erfolgreich");
    EXPECT_EQ(signedIn, named);
    const auto userInfoRequests = cloud.RequestsTo("/idp/userinfo");
    ASSERT_EQ(userInfoRequests.size(), param.userInfoAsked ? 1u : 0u);
    if (param.userInfoAsked) {
        EXPECT_EQ(userInfoRequests[0].Header("Authorization"), "Bearer " + std::string(test::kAccessToken));
        // Userinfo goes through the direct client with the new token, so it has the bearer header
        // but no cloud header.
        EXPECT_FALSE(userInfoRequests[0].HasHeader("OCS-APIREQUEST"));
    }
    if (param.standardError.empty()) {
        EXPECT_EQ(capture.StandardError(), "");
    } else {
        EXPECT_THAT(capture.StandardError(), StartsWith(param.standardError));
    }
    const auto drives = cloud.RequestsTo("/graph/v1.0/me/drives");
    ASSERT_EQ(drives.size(), 1u);
    if (named) {
        EXPECT_EQ(drives[0].Header("Authorization"), "Bearer " + std::string(test::kAccessToken));
        EXPECT_TRUE(cloud.RequestsTo("/idp/revoke").empty());
    } else {
        // Logged out again, the new token revoked.
        EXPECT_FALSE(drives[0].HasHeader("Authorization"));
        ExpectLoggedOut();
        // The token issued just before naming failed is revoked exactly once.
        ASSERT_EQ(cloud.RequestsTo("/idp/revoke").size(), 1u);
        EXPECT_THAT(cloud.RequestsTo("/idp/revoke")[0].body,
                    StartsWith("token=" + std::string(test::kAccessToken)));
    }
}

const std::string kNoNameLine = "Der Anmeldedienst nennt keinen Benutzernamen. Login abgebrochen!";
// Used as the raw ID token in the cases that expect reading it to fail.
const std::string kBrokenIdToken = "eyJhbGciOiJub25lIn0.eyJzdWIi*OiJzIn0.sig";

// From the ID token, preferred_username wins over email, and email over sub; name is never used,
// and an empty preferred_username still counts. A token with none of these, or none at all, or one
// that cannot be read, sends the sign-in to userinfo. There PREFERRED_USERNAME shows claim names
// matched regardless of case.
INSTANTIATE_TEST_SUITE_P(
    Claims, NamingTest,
    ::testing::Values(NamingCase{"PreferredUserName",
                                 nlohmann::json{
                                     {"sub", "s-1"}, {"email", "a@x.de"}, {"preferred_username", "alrik"}},
                                 ScriptedResponse::Json(200, "{}"),
                                 {"Login erfolgreich als 'alrik'"},
                                 false,
                                 ""},
                      NamingCase{"SubjectNotName",
                                 nlohmann::json{{"sub", "s-1"}, {"name", "Alrik Groß"}},
                                 ScriptedResponse::Json(200, "{}"),
                                 {"Login erfolgreich als 's-1'"},
                                 false,
                                 ""},
                      NamingCase{"EmailWithoutPreferred",
                                 nlohmann::json{{"sub", "s-1"}, {"email", "alrik@varnholm.de"}},
                                 ScriptedResponse::Json(200, "{}"),
                                 {"Login erfolgreich als 'alrik@varnholm.de'"},
                                 false,
                                 ""},
                      NamingCase{"EmptyPreferredCounts",
                                 nlohmann::json{{"preferred_username", ""}, {"email", "a@x.de"}},
                                 ScriptedResponse::Json(200, "{}"),
                                 {"Login erfolgreich als ''"},
                                 false,
                                 ""},
                      NamingCase{"OnlyNameAsksUserInfo",
                                 nlohmann::json{{"name", "Alrik"}},
                                 ScriptedResponse::Json(200, R"({"sub":"u-7","name":"Alrik"})"),
                                 {"Login erfolgreich als 'u-7'"},
                                 true,
                                 ""},
                      NamingCase{"NoIdTokenAsksUserInfo",
                                 std::nullopt,
                                 ScriptedResponse::Json(200, R"({"PREFERRED_USERNAME":"alrik"})"),
                                 {"Login erfolgreich als 'alrik'"},
                                 true,
                                 ""},
                      NamingCase{"BrokenIdTokenAsksUserInfo",
                                 nlohmann::json(kBrokenIdToken),
                                 ScriptedResponse::Json(200, R"({"email":"a@x.de"})"),
                                 {"Login erfolgreich als 'a@x.de'"},
                                 true,
                                 "ID Token konnte nicht gelesen werden: '"},
                      NamingCase{"BrokenIdTokenAndNoUserInfoEndpoint",
                                 nlohmann::json(kBrokenIdToken),
                                 std::nullopt,
                                 {"Der Anmeldedienst nennt weder einen Benutzernamen im ID Token noch einen "
                                  "Userinfo-Endpunkt. Login "
                                  "abgebrochen!"},
                                 false,
                                 "ID Token konnte nicht gelesen werden: '"},
                      NamingCase{"UserInfoUnauthorized",
                                 std::nullopt,
                                 ScriptedResponse::Json(401, R"({"error":"invalid_token"})"),
                                 {"Der Benutzername konnte nicht abgefragt werden: 'Unauthorized'"},
                                 true,
                                 ""},
                      NamingCase{"UserInfoWithoutName",
                                 std::nullopt,
                                 ScriptedResponse::Json(200, R"({"name":"Alrik"})"),
                                 {kNoNameLine},
                                 true,
                                 ""},
                      NamingCase{"UserInfoNull",
                                 std::nullopt,
                                 ScriptedResponse::Json(200, "null"),
                                 {"Unverständliche Antwort von '{userinfo}' - 'OK'", kNoNameLine},
                                 true,
                                 ""},
                      NamingCase{"UserInfoHtml",
                                 std::nullopt,
                                 ScriptedResponse::Text(200, "<html></html>", "text/html"),
                                 {"Unverständliche Antwort von '{userinfo}' - 'OK'", kNoNameLine},
                                 true,
                                 "Antwort von '"}),
    [](const auto& info) { return info.param.name; });

struct EmptyEndpointCase {
    std::string name;
    nlohmann::json patch;
    // An empty authorization endpoint fails before the browser opens; the token and userinfo
    // endpoints are only needed after the redirect.
    bool browserOpened;
};

void PrintTo(const EmptyEndpointCase& endpointCase, std::ostream* out) {
    *out << endpointCase.name;
}

class EmptyEndpointTest : public SignInTest, public ::testing::WithParamInterface<EmptyEndpointCase> {};

TEST_P(EmptyEndpointTest, IsReportedLikeAFailedExchange) {
    cloud.PatchConfiguration(GetParam().patch);
    // No ID token comes with the access token, so the userinfo endpoint must be consulted.
    cloud.SetJson("/idp/token", {{"access_token", test::kAccessToken}});

    EXPECT_FALSE(service->DoLogin(window));

    EXPECT_THAT(window.SentLines().back(), StartsWith("Fehler beim Login: '"));
    EXPECT_EQ(Opened().size(), GetParam().browserOpened ? 1u : 0u);
    ExpectLoggedOut();
    ExpectTheNextSignInBegins();
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EmptyEndpointTest,
    ::testing::Values(EmptyEndpointCase{"Authorization", {{"authorization_endpoint", ""}}, false},
                      EmptyEndpointCase{"Token", {{"token_endpoint", ""}}, true},
                      EmptyEndpointCase{"UserInfo", {{"userinfo_endpoint", ""}}, true}),
    [](const auto& info) { return info.param.name; });

struct EndpointSchemeCase {
    std::string endpoint;
    bool accepted;
};

TEST_F(SignInTest, OnlyWebAddressesOfTheProviderReachTheBrowser) {
    const std::vector<EndpointSchemeCase> cases = {
        {"file:///etc/passwd", false},
        {"smb://share.example/anmeldung", false},
        {"javascript:alert(1)", false},
        {"http://id.example/auth", false},
        {"http://127.0.0.1.id.example/auth", false},
        {"ftp://id.example/auth", false},
        {"https://id.example/auth?x=1", true},
        {"HTTPS://id.example/auth", true},
        {"http://127.0.0.1:8080/auth", true},
        {"http://localhost/auth", true},
    };
    for (const auto& [endpoint, accepted] : cases) {
        // A fresh window per case keeps each case's lines apart.
        testkit::FakeWindow caseWindow;
        SetBrowser([](const AuthorizationRequestSeen&) {});
        // The service is rebuilt per case, so no earlier attempt still counts as running; accepted
        // cases end through the 200 ms limit.
        UseService(LoginOptions{.waitLimit = std::chrono::milliseconds(200)});
        const auto openedBefore = Opened().size();
        cloud.PatchConfiguration({{"authorization_endpoint", endpoint}});

        EXPECT_FALSE(service->DoLogin(caseWindow)) << endpoint;

        // Accepted endpoints open the browser once; refused ones never reach it.
        EXPECT_EQ(Opened().size() - openedBefore, accepted ? 1u : 0u) << endpoint;
        if (!accepted) {
            EXPECT_THAT(caseWindow.SentLines(),
                        ElementsAre("Fehler beim Login: 'Der Authorization-Endpunkt '" + endpoint +
                                    "' ist keine absolute https-Adresse'"))
                << endpoint;
        }
    }
}

TEST_F(SignInTest, ATokenAnswerCutInsideTheTokenLeavesTheTokenNowhere) {
    testkit::TempFolder folder;
    auto log = std::make_shared<LogService>(folder.Path() / "log.txt");
    LogService::SetCurrent(log);
    // The JSON ends inside the token string, so the parser fails with the token already in the
    // body it was given.
    cloud.SetRoute("/idp/token", ScriptedResponse::Json(200, R"({"token_type":"Bearer","access_token":")" +
                                                                 std::string(test::kAccessToken)));
    testkit::OutputCapture capture;

    EXPECT_FALSE(service->DoLogin(window));

    capture.Stop();
    log->Dispose();
    LogService::SetCurrent(nullptr);
    const std::string secret(test::kAccessToken);
    EXPECT_THAT(capture.StandardError(), HasSubstr("konnte nicht gelesen werden"));
    // The parse error is reported without echoing the token to any output, the log file or the
    // window.
    EXPECT_THAT(capture.StandardOutput() + capture.StandardError(), Not(HasSubstr(secret)));
    EXPECT_THAT(folder.ReadFile("log.txt"), Not(HasSubstr(secret)));
    for (const auto& text : window.SentTexts()) {
        EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    ExpectLoggedOut();
}

TEST_F(SignInTest, AnswersNestedTooDeeplyAreUnreadable) {
    std::string deep;
    // 140,000 opening brackets followed by as many closing ones give an array nested that many
    // levels deep.
    for (int i = 0; i < 140'000; ++i) {
        deep += "[";
    }
    deep += std::string(140'000, ']');
    struct Case {
        std::string path;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/.well-known/webfinger", R"({"properties":{"x":)" + deep + "}}"},
        {"/idp/token", R"({"access_token":"t","extra":)" + deep + "}"},
    };
    for (const auto& [path, body] : cases) {
        // A fresh cloud, window and service per case keep the first case's route out of the
        // second.
        test::FakeCloud deepCloud;
        deepCloud.SetRoute(path, ScriptedResponse::Json(200, body));
        testkit::FakeWindow caseWindow;
        NextcloudService deepService(deepCloud.Settings(),
                                     LoginOptions{.openBrowser = [](const std::string& url) {
                                         const auto seen = AuthorizationRequestSeen::FromUrl(url);
                                         AnswerRedirect(seen, GoodAnswer(seen));
                                     }});
        testkit::OutputCapture capture;

        EXPECT_FALSE(deepService.DoLogin(caseWindow)) << path;

        capture.Stop();
        EXPECT_THAT(capture.StandardError(), HasSubstr("Ebenen verschachtelt")) << path;
        // Some line names the full address of the unreadable answer and ends with the reason
        // phrase 'OK'.
        EXPECT_THAT(caseWindow.SentLines(),
                    Contains(AllOf(StartsWith("Unverständliche Antwort von '" + deepCloud.Origin() + path),
                                   EndsWith("' - 'OK'"))))
            << path;
    }
}

TEST_F(SignInTest, AFailedDiscoveryExchangeIsReported) {
    // Discovery itself is dropped, so the only line is the error and the browser never opens.
    cloud.SetRoute("/.well-known/webfinger", ScriptedResponse::CloseWithoutAnswer());
    EXPECT_FALSE(service->DoLogin(window));
    EXPECT_THAT(window.SentLines(), ElementsAre(StartsWith("Fehler beim Login: '")));
    ExpectTheNextSignInBegins();
}

TEST_F(SignInTest, DiscoveryRefusalsEndTheLoginWithoutBrowser) {
    // The webfinger answer points the issuer at /other, whose configuration answers 404.
    cloud.SetJson("/.well-known/webfinger", test::FakeCloud::DefaultWebFinger(cloud.Origin() + "/other"));
    cloud.SetRoute("/other/.well-known/openid-configuration", ScriptedResponse::Text(404, ""));
    EXPECT_FALSE(service->DoLogin(window));
    // The report names the configuration address and the HTTP reason phrase.
    EXPECT_THAT(window.SentLines(),
                ElementsAre("Der Anmeldedienst '" + cloud.Origin() +
                            "/other/.well-known/openid-configuration' antwortet nicht: 'Not Found'"));
    EXPECT_TRUE(Opened().empty());
    // A failed discovery leaves no provider configuration behind.
    EXPECT_EQ(service->ProviderConfiguration(), std::nullopt);
    ExpectTheNextSignInBegins();
}

TEST_F(SignInTest, AnIssuerThatIsNoAddressReachesTheCaller) {
    cloud.SetJson("/.well-known/webfinger", test::FakeCloud::DefaultWebFinger("kein-issuer"));
    // An issuer that is no valid address throws out of DoLogin, yet the attempt still counts as
    // ended afterwards.
    EXPECT_THROW(service->DoLogin(window), net::UriFormatError);
    ExpectTheNextSignInBegins();
}

TEST_F(SignInTest, ThePkceNoticeComesBeforeTheWaitAndTheLoginGoesOn) {
    // The configuration lists only plain, so the notice is sent before the wait line and S256 is
    // used anyway.
    cloud.PatchConfiguration({{"code_challenge_methods_supported", {"plain"}}});
    EXPECT_TRUE(service->DoLogin(window));
    const auto lines = window.SentLines();
    // The four lines are the notice, the wait, the URL and the success line.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "Der Anmeldedienst '" + cloud.Issuer() +
                  "' unterstützt laut eigener Angabe kein PKCE mit S256 - der Login wird vermutlich "
                  "fehlschlagen.");
    EXPECT_EQ(lines[1], kWaitLine);
    EXPECT_EQ(Opened().at(0).parameters.at("code_challenge_method"), "S256");
}

} // namespace
} // namespace launcher::cloud
