/*
 * Tests that logging out drops the sign-in state and posts the access token to the revocation
 * endpoint whenever the provider configuration names a usable one. LogoutTest builds a fake cloud,
 * a fake window and a service whose browser callback completes the redirect at once, so SignIn
 * needs no other thread. RevocationTest signs in, then logs out once for each scripted revocation
 * outcome. It checks what is printed, the revocation request, the cleared state, and that the main
 * client still works without a bearer header. A final test checks that the request dump masks the
 * token and that direct-client requests print nothing.
 */
#include "CloudTestSupport.h"
#include "cloud/NextcloudService.h"
#include "testkit/FakeWindow.h"
#include "testkit/OutputCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>

namespace launcher::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ScriptedResponse;

// A browser that signs the player in at once.
void SignInAtOnce(const std::string& url) {
    // The authorization URL carries the listener port and the state; the callback must echo that
    // state or the sign-in refuses it.
    const auto seen = test::AuthorizationRequestSeen::FromUrl(url);
    test::BrowserGet(seen.port, "/oidc/callback?state=" + seen.state + "&code=c");
}

class LogoutTest : public ::testing::Test {
protected:
    void SignIn() {
        // A fatal assertion in this helper only returns from SignIn, so callers go on to their own
        // checks even after a failed sign-in.
        ASSERT_TRUE(service.DoLogin(window));
        // A space id is set so that the logout can be seen to clear it.
        service.SetSpaceId("space-1");
    }

    std::size_t RequestCount() const { return cloud.Requests().size(); }

    test::FakeCloud cloud;
    testkit::FakeWindow window;
    // Members are built in declaration order, so cloud and its settings already exist when the
    // service is constructed.
    NextcloudService service{cloud.Settings(), LoginOptions{.openBrowser = SignInAtOnce}};
};

// Without a token there is nothing to revoke: no request, no output, and still no token.
TEST_F(LogoutTest, WhileLoggedOutMakesNoRequest) {
    testkit::OutputCapture capture;
    service.Logout();
    capture.Stop();
    EXPECT_THAT(cloud.Requests(), IsEmpty());
    EXPECT_EQ(capture.Text(), "");
    EXPECT_FALSE(service.HasAccessToken());
}

struct RevocationCase {
    std::string name;
    std::optional<ScriptedResponse> answer; // nothing: the provider names no revocation endpoint
    // True sets the configuration's revocation_endpoint to an empty string while the route stays
    // scripted, so no request may reach it.
    bool emptyEndpoint;
    std::string standardOutput;
    std::string standardError; // expected start; empty: nothing written
};

// Lets gtest print a failing case by its name.
void PrintTo(const RevocationCase& revocationCase, std::ostream* out) {
    *out << revocationCase.name;
}

class RevocationTest : public LogoutTest, public ::testing::WithParamInterface<RevocationCase> {};

TEST_P(RevocationTest, ClearsTheLoginWhateverTheOutcome) {
    const auto& param = GetParam();
    // NoEndpoint has no answer, so the endpoint is patched to null; EmptyEndpoint has an answer
    // but is patched to "", so its route exists yet must stay unused.
    if (param.answer) {
        cloud.SetRoute("/idp/revoke", *param.answer);
    }
    if (!param.answer || param.emptyEndpoint) {
        cloud.PatchConfiguration(
            {{"revocation_endpoint", param.emptyEndpoint ? nlohmann::json("") : nullptr}});
    }
    SignIn();
    // Kept so the logout can be shown to leave the discovered provider configuration untouched.
    const auto configurationBefore = service.ProviderConfiguration();

    testkit::OutputCapture capture;
    service.Logout();
    capture.Stop();

    EXPECT_EQ(capture.StandardOutput(), param.standardOutput);
    if (param.standardError.empty()) {
        EXPECT_EQ(capture.StandardError(), "");
    } else {
        EXPECT_THAT(capture.StandardError(), StartsWith(param.standardError));
    }
    const auto revocations = cloud.RequestsTo("/idp/revoke");
    // Only a real endpoint with a scripted answer must receive the token.
    if (param.answer && !param.emptyEndpoint) {
        // A connection dropped without answer may be retried once on a fresh one.
        ASSERT_FALSE(revocations.empty());
        EXPECT_EQ(revocations[0].method, "POST");
        EXPECT_THAT(revocations[0].Header("Content-Type"), StartsWith("application/x-www-form-urlencoded"));
        EXPECT_EQ(revocations[0].body, "token=" + std::string(test::kAccessToken) +
                                           "&token_type_hint=access_token&client_id=varnholm-desktop");
        // The revocation carries neither the bearer header nor the cloud header, so the main
        // client does not send it.
        EXPECT_FALSE(revocations[0].HasHeader("Authorization"));
        EXPECT_FALSE(revocations[0].HasHeader("OCS-APIREQUEST"));
    } else {
        EXPECT_THAT(revocations, IsEmpty());
    }

    // Every outcome, including a refused or failed revocation, clears the user name, token and
    // space id but keeps the client id.
    EXPECT_EQ(service.UserName(), std::nullopt);
    EXPECT_FALSE(service.HasAccessToken());
    EXPECT_EQ(service.SpaceId(), std::nullopt);
    EXPECT_EQ(service.ProviderConfiguration(), configurationBefore);
    EXPECT_EQ(service.ClientId(), test::kClientId);
    // The main client keeps its cloud header after logout but has lost the Authorization header.
    service.MainClient().Get("/graph/v1.0/me/drives");
    const auto drives = cloud.RequestsTo("/graph/v1.0/me/drives");
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0].Header("OCS-APIREQUEST"), "true");
    EXPECT_FALSE(drives[0].HasHeader("Authorization"));

    // The token was dropped by the first logout, so a second one must send nothing.
    const auto requestsAfterFirstLogout = RequestCount();
    service.Logout();
    EXPECT_EQ(RequestCount(), requestsAfterFirstLogout) << "a second logout has nothing to revoke";
}

// Answered revocations print their status code to standard output, whatever the code. A dropped
// connection or an empty endpoint writes a failure line to standard error. A missing endpoint
// stays silent.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RevocationTest,
    ::testing::Values(
        RevocationCase{"Accepted", ScriptedResponse::Text(200, ""), false, "Logout Ergebnis: '200'\n", ""},
        RevocationCase{"Refused", ScriptedResponse::Json(400, R"({"error":"unsupported_token_type"})"), false,
                       "Logout Ergebnis: '400'\n", ""},
        RevocationCase{"ConnectionDropped", ScriptedResponse::CloseWithoutAnswer(), false, "",
                       "Logout fehlgeschlagen: '"},
        RevocationCase{"EmptyEndpoint", ScriptedResponse::Text(200, ""), true, "",
                       "Logout fehlgeschlagen: '"},
        RevocationCase{"NoEndpoint", std::nullopt, false, "", ""}),
    [](const auto& info) { return info.param.name; });

// The main client's request dump shows the request line and headers with the bearer value masked.
TEST_F(LogoutTest, TheRequestDumpMasksTheTokenAndDirectRequestsLeaveNoTrace) {
    SignIn();

    testkit::OutputCapture capture;
    service.MainClient().Get("/dav/spaces/space-1/");
    capture.Stop();
    const auto dump = capture.StandardOutput();
    EXPECT_THAT(dump, StartsWith("Request:\nGET " + cloud.Origin() + "/dav/spaces/space-1/ HTTP/1.1\n"));
    EXPECT_THAT(dump, HasSubstr("OCS-APIREQUEST: true\n"));
    EXPECT_THAT(dump, HasSubstr("Authorization: Bearer "));
    // The header name appears in the dump but the token itself never does.
    EXPECT_THAT(dump, Not(HasSubstr(std::string(test::kAccessToken))));

    testkit::OutputCapture directCapture;
    service.DirectClient().Get(cloud.Issuer() + "/userinfo");
    service.DirectClient().PostForm(cloud.Issuer() + "/token", {{"code", "c"}});
    directCapture.Stop();
    // Requests through the direct client, to the token and userinfo endpoints, must produce no
    // dump at all.
    EXPECT_EQ(directCapture.Text(), "");
}

} // namespace
} // namespace launcher::cloud
