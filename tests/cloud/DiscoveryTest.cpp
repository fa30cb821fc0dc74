/*
 * Tests how NextcloudService discovers the login provider: the WebFinger lookup on the cloud and
 * the fetch of the provider's OpenID configuration, both served by a FakeCloud. Each test scripts
 * a route, calls the service with a FakeWindow, then checks the result, the lines the window
 * received, captured standard output and error, and the requests the fake server recorded.
 * Table-driven cases run as parameterized suites. Their expected texts hold {name} placeholders
 * that Filled replaces with addresses known only at run time, such as the server's origin.
 */
#include "CloudTestSupport.h"
#include "cloud/NextcloudService.h"
#include "net/Retry.h"
#include "net/Url.h"
#include "testkit/FakeWindow.h"
#include "testkit/OutputCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::ScriptedResponse;

// Replaces every "{name}" in the text.
std::string Filled(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
        const auto placeholder = "{" + name + "}";
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

std::vector<std::string> Filled(const std::vector<std::string>& texts,
                                const std::map<std::string, std::string>& values) {
    std::vector<std::string> filled;
    for (const auto& text : texts) {
        filled.push_back(Filled(text, values));
    }
    return filled;
}

// The service is built from cloud.Settings(), so cloud must stay declared before service for it to
// exist when the service is constructed.
class DiscoveryTest : public ::testing::Test {
protected:
    std::string Resource() const { return cloud.Origin(); }
    // The exact target the service must send. The resource is the origin percent-encoded with its
    // explicit port (value() throws if the origin has none), rel is the OIDC issuer relation, and
    // platform is desktop.
    std::string WebFingerTarget() const {
        return "/.well-known/webfinger?resource=https%3A%2F%2F127.0.0.1%3A" +
               std::to_string(net::ParseAbsoluteUri(cloud.Origin()).port.value()) +
               "&rel=http%3A%2F%2Fopenid.net%2Fspecs%2Fconnect%2F1.0%2Fissuer&platform=desktop";
    }

    test::FakeCloud cloud;
    testkit::FakeWindow window;
    NextcloudService service{cloud.Settings()};
};

// A successful lookup sends no window line, marks the request with OCS-APIREQUEST, sends no
// Authorization header, and dumps the full request line to standard output.
TEST_F(DiscoveryTest, WebFingerAsksTheMainClientForTheResourceWithItsPort) {
    testkit::OutputCapture capture;
    const auto answer = service.FetchWebFinger(window);
    capture.Stop();

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->OidcIssuer(), cloud.Issuer());
    EXPECT_EQ(answer->OidcClientId(), test::kClientId);
    EXPECT_THAT(window.SentLines(), IsEmpty());
    const auto requests = cloud.RequestsTo("/.well-known/webfinger");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, WebFingerTarget());
    EXPECT_EQ(requests[0].Header("OCS-APIREQUEST"), "true");
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_THAT(capture.StandardOutput(), HasSubstr("Request:\nGET " + cloud.Origin() + WebFingerTarget()));
}

// The name becomes the test's suffix through the instantiation's name generator, so it must be a
// valid test-name fragment.
struct WebFingerCase {
    std::string name;
    ScriptedResponse response;
    std::vector<std::string> lines; // {uri} and {resource} are filled in
    std::string standardError;      // expected start; empty: nothing written
};

class WebFingerRefusalTest : public DiscoveryTest, public ::testing::WithParamInterface<WebFingerCase> {};

// Standard error is compared only by its start, because its remaining text is the parser's own
// message.
TEST_P(WebFingerRefusalTest, SendsItsLineAndYieldsNothing) {
    cloud.SetRoute("/.well-known/webfinger", GetParam().response);
    testkit::OutputCapture capture;
    const auto answer = service.FetchWebFinger(window);
    capture.Stop();

    const std::map<std::string, std::string> values{{"uri", cloud.Origin() + WebFingerTarget()},
                                                    {"resource", Resource()}};
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(window.SentLines(), Filled(GetParam().lines, values));
    if (GetParam().standardError.empty()) {
        EXPECT_EQ(capture.StandardError(), "");
    } else {
        EXPECT_THAT(capture.StandardError(), StartsWith(Filled(GetParam().standardError, values)));
    }
}

// Overrides the status's usual phrase, so the error line shows the server's own reason, e.g. 503
// with "Wartungsarbeiten".
ScriptedResponse WithReason(ScriptedResponse response, std::string reason) {
    response.reasonPhrase = std::move(reason);
    return response;
}

ScriptedResponse WebFingerJson(const nlohmann::json& links, const nlohmann::json& properties) {
    return ScriptedResponse::Json(200, nlohmann::json{{"links", links}, {"properties", properties}}.dump());
}

// A single valid issuer link, so the cases using it get past the issuer check and reach the client
// id check.
const nlohmann::json kIssuerLinks = {{{"rel", kIssuerRelation}, {"href", "https://id.example"}}};
const std::string kNoClientIdLine =
    "Die Cloud '{resource}' nennt keine OIDC Client ID für die Plattform 'desktop'. "
    "Bitte den Serverbetreiber informieren (WEBFINGER_DESKTOP_OIDC_CLIENT_ID)!";
const std::string kNoIssuerLine =
    "Die Cloud '{resource}' nennt keinen OIDC Issuer. Bitte den Serverbetreiber informieren!";
const std::string kUnreadableLine = "Antwort von '{uri}' konnte nicht gelesen werden: '";

// The table shows the rules. A failed status reports the reason phrase, and HTML, a JSON array or
// links of the wrong kind are unreadable and also write to standard error, while JSON null gives
// the same line silently. With both issuer and client id missing, only the issuer line appears, so
// the issuer is checked first. A client id that is a number, null, empty or absent all give the
// same line.
INSTANTIATE_TEST_SUITE_P(
    Answers, WebFingerRefusalTest,
    ::testing::Values(
        WebFingerCase{"NotFound",
                      ScriptedResponse::Text(404, "nope"),
                      {"Fehler bei der Kontaktaufnahme zu Nextcloud: GET '{uri}' - 'Not Found'"},
                      ""},
        WebFingerCase{"OwnReasonPhrase",
                      WithReason(ScriptedResponse::Text(503, ""), "Wartungsarbeiten"),
                      {"Fehler bei der Kontaktaufnahme zu Nextcloud: GET '{uri}' - 'Wartungsarbeiten'"},
                      ""},
        WebFingerCase{"HtmlWithStatus200",
                      ScriptedResponse::Text(200, "<html><body>Anmeldung</body></html>", "text/html"),
                      {"Unverständliche Antwort von '{uri}' - 'OK'"},
                      kUnreadableLine},
        WebFingerCase{"JsonNull",
                      ScriptedResponse::Json(200, "null"),
                      {"Unverständliche Antwort von '{uri}' - 'OK'"},
                      ""},
        WebFingerCase{"ArrayInsteadOfObject",
                      ScriptedResponse::Json(200, "[]"),
                      {"Unverständliche Antwort von '{uri}' - 'OK'"},
                      kUnreadableLine},
        WebFingerCase{"LinksOfWrongKind",
                      ScriptedResponse::Json(200, R"({"links":"none"})"),
                      {"Unverständliche Antwort von '{uri}' - 'OK'"},
                      kUnreadableLine},
        WebFingerCase{"NoLinks", ScriptedResponse::Json(200, R"({"subject":"acct:x"})"), {kNoIssuerLine}, ""},
        WebFingerCase{"IssuerBeforeClientId",
                      WebFingerJson(nlohmann::json::array(), nlohmann::json::object()),
                      {kNoIssuerLine},
                      ""},
        WebFingerCase{"ClientIdNumber",
                      WebFingerJson(kIssuerLinks, {{kClientIdPropertyKey, 5}}),
                      {kNoClientIdLine},
                      ""},
        WebFingerCase{"ClientIdNull",
                      WebFingerJson(kIssuerLinks, {{kClientIdPropertyKey, nullptr}}),
                      {kNoClientIdLine},
                      ""},
        WebFingerCase{"ClientIdEmpty",
                      WebFingerJson(kIssuerLinks, {{kClientIdPropertyKey, ""}}),
                      {kNoClientIdLine},
                      ""},
        WebFingerCase{
            "ClientIdAbsent", WebFingerJson(kIssuerLinks, nlohmann::json::object()), {kNoClientIdLine}, ""}),
    [](const auto& info) { return info.param.name; });

// Member names and the relation URI match regardless of letter case. The "self" link is skipped,
// and of two issuer links the first one wins.
TEST_F(DiscoveryTest, WebFingerTakesTheFirstIssuerLinkWhateverTheLetterCase) {
    cloud.SetJson(
        "/.well-known/webfinger",
        {{"LINKS",
          {{{"REL", "self"}, {"HREF", "https://self.example"}},
           {{"Rel", "HTTP://OpenID.net/specs/connect/1.0/ISSUER"}, {"Href", "https://first.example"}},
           {{"rel", kIssuerRelation}, {"href", "https://second.example"}}}},
         {"Properties", {{kClientIdPropertyKey, "desk"}}}});
    const auto answer = service.FetchWebFinger(window);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->OidcIssuer(), "https://first.example");
    EXPECT_THAT(window.SentLines(), IsEmpty());
}

// Whether the fetch must yield a configuration, which some cases expect despite a warning line.
struct ConfigurationCase {
    std::string name;
    std::string issuer;             // {origin} is filled in
    ScriptedResponse document;      // served at {origin}/realms/x/.well-known/openid-configuration
    std::vector<std::string> lines; // {origin}, {issuer} and {document} are filled in
    bool accepted;
    std::string standardError; // expected start; empty: nothing written
};

class ConfigurationTest : public DiscoveryTest, public ::testing::WithParamInterface<ConfigurationCase> {};

// The document body gets {origin} filled in before it is served, under /realms/x rather than the
// default /idp path, so the case's own document is the one fetched.
TEST_P(ConfigurationTest, ChecksTheProvidersDocument) {
    const std::map<std::string, std::string> origin{{"origin", cloud.Origin()}};
    auto document = GetParam().document;
    document.body = Filled(document.body, origin);
    cloud.SetRoute("/realms/x/.well-known/openid-configuration", document);
    const auto issuer = Filled(GetParam().issuer, origin);

    // Four attempts with a 5 ms first wait keep the retrying ServerError case fast while still
    // counting every attempt.
    service.DirectClient().SetRetryPolicy(net::RetryPolicy{.maximumAttempts = 4,
                                                           .firstWait = std::chrono::milliseconds(5),
                                                           .longestRetryAfter = std::chrono::seconds(60)});
    testkit::OutputCapture capture;
    const auto configuration = service.FetchOpenIdConfiguration(window, issuer);
    capture.Stop();

    const std::map<std::string, std::string> values{
        {"origin", cloud.Origin()},
        {"issuer", issuer},
        {"document", cloud.Origin() + "/realms/x/.well-known/openid-configuration"}};
    EXPECT_EQ(configuration.has_value(), GetParam().accepted);
    EXPECT_EQ(window.SentLines(), Filled(GetParam().lines, values));
    if (GetParam().standardError.empty()) {
        EXPECT_EQ(capture.StandardError(), "");
    } else {
        EXPECT_THAT(capture.StandardError(), StartsWith(Filled(GetParam().standardError, values)));
    }
    // Asked through the direct client: no cloud header, no dump. A server error is a passing failure,
    // asked again up to four times in all.
    const auto requests = cloud.RequestsTo("/realms/x/.well-known/openid-configuration");
    // A passing status such as 500 is retried to all four attempts; every other outcome is asked
    // exactly once.
    ASSERT_EQ(requests.size(), net::IsPassingStatus(GetParam().document.status) ? 4u : 1u);
    EXPECT_FALSE(requests[0].HasHeader("OCS-APIREQUEST"));
    EXPECT_EQ(capture.StandardOutput(), "");
}

// Starts from a complete valid document; a patch member set to null removes it, e.g. {{"issuer",
// nullptr}} leaves no issuer.
ScriptedResponse Document(const nlohmann::json& patch) {
    nlohmann::json document{{"issuer", "{origin}/realms/x"},
                            {"authorization_endpoint", "{origin}/realms/x/auth"},
                            {"token_endpoint", "{origin}/realms/x/token"},
                            {"code_challenge_methods_supported", {"S256", "plain"}}};
    if (patch.is_object()) { // {} in a call is null, not an empty patch
        document.merge_patch(patch);
    }
    return ScriptedResponse::Json(200, document.dump());
}

const std::string kPkceLine =
    "Der Anmeldedienst '{issuer}' unterstützt laut eigener Angabe kein PKCE mit S256 - der "
    "Login wird vermutlich fehlschlagen.";
const std::string kNoEndpointLine =
    "Der Anmeldedienst '{issuer}' nennt keinen Authorization- oder Token-Endpunkt. Login abgebrochen!";
const std::string kIssuer = "{origin}/realms/x";

// The table shows the rules. Trailing slashes on either issuer are ignored, but letter case in the
// path is not, and a missing issuer is compared as ''. Empty endpoints count as present, and a
// missing one aborts. A methods list without exactly "S256" warns but still accepts, while an
// absent list says nothing. Member names match in any case, and a wrong-kind endpoint is
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigurationTest,
    ::testing::Values(
        ConfigurationCase{"Matching", kIssuer, Document({}), {}, true, ""},
        ConfigurationCase{"IssuerGivenWithTrailingSlash", kIssuer + "//", Document({}), {}, true, ""},
        ConfigurationCase{
            "DocumentIssuerWithTrailingSlash", kIssuer, Document({{"issuer", kIssuer + "/"}}), {}, true, ""},
        ConfigurationCase{
            "IssuerInOtherCase",
            kIssuer,
            Document({{"issuer", "{origin}/REALMS/x"}}),
            {"Der Anmeldedienst '{origin}/REALMS/x' passt nicht zum erwarteten Issuer '{issuer}'. Login "
             "abgebrochen!"},
            false,
            ""},
        ConfigurationCase{
            "NoIssuer",
            kIssuer,
            Document({{"issuer", nullptr}}),
            {"Der Anmeldedienst '' passt nicht zum erwarteten Issuer '{issuer}'. Login abgebrochen!"},
            false,
            ""},
        ConfigurationCase{"NoTokenEndpoint",
                          kIssuer,
                          Document({{"token_endpoint", nullptr}}),
                          {kNoEndpointLine},
                          false,
                          ""},
        ConfigurationCase{"NoAuthorizationEndpoint",
                          kIssuer,
                          Document({{"authorization_endpoint", nullptr}}),
                          {kNoEndpointLine},
                          false,
                          ""},
        ConfigurationCase{"EmptyEndpointsCountAsPresent",
                          kIssuer,
                          Document({{"authorization_endpoint", ""}, {"token_endpoint", ""}}),
                          {},
                          true,
                          ""},
        ConfigurationCase{"OnlyPlain",
                          kIssuer,
                          Document({{"code_challenge_methods_supported", {"plain"}}}),
                          {kPkceLine},
                          true,
                          ""},
        ConfigurationCase{"NoMethodsListed",
                          kIssuer,
                          Document({{"code_challenge_methods_supported", nlohmann::json::array()}}),
                          {kPkceLine},
                          true,
                          ""},
        ConfigurationCase{"S256InOtherCase",
                          kIssuer,
                          Document({{"code_challenge_methods_supported", {"s256"}}}),
                          {kPkceLine},
                          true,
                          ""},
        ConfigurationCase{"MethodsAbsent",
                          kIssuer,
                          Document({{"code_challenge_methods_supported", nullptr}}),
                          {},
                          true,
                          ""},
        ConfigurationCase{
            "MemberNamesInUpperCase",
            kIssuer,
            ScriptedResponse::Json(200, R"({"ISSUER":"{origin}/realms/x","AUTHORIZATION_ENDPOINT":"a",)"
                                        R"("Token_Endpoint":"t"})"),
            {},
            true,
            ""},
        ConfigurationCase{"ServerError",
                          kIssuer,
                          ScriptedResponse::Text(500, "kaputt"),
                          {"Der Anmeldedienst '{document}' antwortet nicht: 'Internal Server Error'"},
                          false,
                          ""},
        ConfigurationCase{"HtmlWithStatus200",
                          kIssuer,
                          ScriptedResponse::Text(200, "<!DOCTYPE html><p>Login</p>", "text/html"),
                          {"Unverständliche Antwort von '{document}' - 'OK'"},
                          false,
                          "Antwort von '{document}' konnte nicht gelesen werden: '"},
        ConfigurationCase{"JsonNull",
                          kIssuer,
                          ScriptedResponse::Json(200, "null"),
                          {"Unverständliche Antwort von '{document}' - 'OK'"},
                          false,
                          ""},
        ConfigurationCase{"EndpointOfWrongKind",
                          kIssuer,
                          Document({{"token_endpoint", 7}}),
                          {"Unverständliche Antwort von '{document}' - 'OK'"},
                          false,
                          "Antwort von '{document}' konnte nicht gelesen werden: '"}),
    [](const auto& info) { return info.param.name; });

// A relative issuer throws UriFormatError out of the fetch instead of becoming a window line.
TEST_F(DiscoveryTest, AnIssuerThatIsNoAbsoluteAddressIsNotCaught) {
    EXPECT_THROW(service.FetchOpenIdConfiguration(window, "realms/x"), net::UriFormatError);
    EXPECT_THAT(window.SentLines(), IsEmpty());
}

} // namespace
} // namespace launcher::cloud
