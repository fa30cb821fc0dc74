/*
 * Tests the parts of the PKCE authorization-code login: the code verifier and S256 challenge,
 * random tokens, the authorization URL built from an OpenID configuration and a WebFinger answer,
 * query parsing, reading the request target from a raw request, and writing the redirect page to a
 * loopback connection. WebFingerWithScopes and ConfigurationWithEndpoint build the minimal inputs
 * BuildAuthorizationUrl needs. ScopeOf reads the scope back through ParseQuery, so the scope tests
 * also rely on ParseQuery decoding %20. The loopback tests use a connected socket pair, so one end
 * writes and the other reads.
 */
#include "cloud/AuthorizationRequest.h"

#include "cloud/RedirectReceiver.h"
#include "common/Base64.h"
#include "testkit/Matchers.h"

#include <array>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

namespace launcher::cloud {
namespace {

using testkit::FullyMatches;

TEST(PkceTest, MatchesTheExampleOfRfc7636AppendixB) {
    // A fixed 32-byte verifier gives a 43-character unpadded URL-safe string (32 × 8 / 6 rounds up
    // to 43), and both the encoding and the challenge are compared with exact expected text.
    constexpr std::array<std::uint8_t, 32> verifierBytes{
        116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
        22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
    const auto verifier = Base64Encode(std::as_bytes(std::span(verifierBytes)), Base64Alphabet::UrlSafe);
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(ComputeCodeChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(RandomTokenTest, IsFortyThreeBase64UrlCharactersAndNeverRepeats) {
    std::set<std::string> seen;
    for (int round = 0; round < 200; ++round) {
        const auto token = CreateRandomToken();
        // Each of the 200 draws must match the 43-character URL-safe pattern, and a repeated token
        // shows up as a failed insert into the set.
        EXPECT_THAT(token, FullyMatches("[A-Za-z0-9_-]{43}"));
        EXPECT_TRUE(seen.insert(token).second) << token;
    }
}

WebFingerResponse WebFingerWithScopes(const nlohmann::json& scopes,
                                      const std::string& clientId = "varnholm-desktop") {
    nlohmann::json properties{{kClientIdPropertyKey, clientId}};
    // A discarded json value means that no scopes property is written at all, which is a different
    // case from a null or empty one.
    if (!scopes.is_discarded()) {
        properties[std::string(kScopesPropertyKey)] = scopes;
    }
    WebFingerResponse webFinger;
    // Properties holds a map from key to json, so the object is converted member by member.
    webFinger.Properties = properties.get<std::map<std::string, nlohmann::json>>();
    return webFinger;
}

OpenIdConfiguration ConfigurationWithEndpoint(const std::string& endpoint) {
    OpenIdConfiguration configuration;
    configuration.AuthorizationEndpoint = endpoint;
    return configuration;
}

std::string ScopeOf(const std::string& url) {
    // Parses everything after the first '?'. If there is no '?', find returns npos and npos + 1
    // wraps to 0, so the whole URL is parsed.
    return ParseQuery(url.substr(url.find('?') + 1)).at("scope");
}

struct ScopeCase {
    std::string name;
    nlohmann::json scopes; // discarded: no scopes property
    std::string scope;
};

class ScopeTest : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeTest, AsksForTheCloudsScopesWithOpenIdInFront) {
    const auto url = BuildAuthorizationUrl(ConfigurationWithEndpoint("https://id.example/auth"),
                                           WebFingerWithScopes(GetParam().scopes),
                                           "http://127.0.0.1:1/oidc/callback", "state", "challenge", "nonce");
    EXPECT_EQ(ScopeOf(url), GetParam().scope);
}

// When there are no usable scopes (absent, an empty array, only blanks, or neither text nor
// array), the default "openid profile email" is used. Otherwise the words are split on blanks and
// non-text array items are dropped. "openid" is put in front only when no word equals it exactly,
// so "OpenID" still gets one and "profile openid" keeps its order.
INSTANTIATE_TEST_SUITE_P(
    Scopes, ScopeTest,
    ::testing::Values(
        ScopeCase{"NoneGiven", nlohmann::json(nlohmann::json::value_t::discarded), "openid profile email"},
        ScopeCase{"WithoutOpenId", "profile email", "openid profile email"},
        ScopeCase{"BlanksAroundAndBetween", "  openid  profile ", "openid profile"},
        ScopeCase{"ArrayWithOtherKinds", nlohmann::json::array({"email", 3, "profile"}),
                  "openid email profile"},
        ScopeCase{"OpenIdNotFirst", nlohmann::json::array({"profile", "openid"}), "profile openid"},
        ScopeCase{"OpenIdInOtherCase", "OpenID", "openid OpenID"},
        ScopeCase{"EmptyArray", nlohmann::json::array(), "openid profile email"},
        ScopeCase{"OnlyBlanks", "   ", "openid profile email"},
        ScopeCase{"WrongKind", 42, "openid profile email"}),
    [](const auto& info) { return info.param.name; });

TEST(BuildAuthorizationUrlTest, WritesEveryParameterInOrderEncodedForUris) {
    const auto url =
        BuildAuthorizationUrl(ConfigurationWithEndpoint("https://id.example/auth"),
                              WebFingerWithScopes("profile email", "desk top/ä"),
                              "http://127.0.0.1:4711/oidc/callback", "S t&a=te", "C-h_a.l~", "n/+?");
    // The parameters come in a fixed order and each value is percent-encoded as a URI component.
    // The space in "desk top/ä" becomes %20 rather than '+', the slash becomes %2F and the two
    // UTF-8 bytes of ä become %C3%A4. The unreserved '-', '_', '.' and '~' of the challenge pass
    // through unchanged.
    EXPECT_EQ(url,
              "https://id.example/auth?response_type=code&client_id=desk%20top%2F%C3%A4"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Foidc%2Fcallback&scope=openid%20profile%20email"
              "&state=S%20t%26a%3Dte&nonce=n%2F%2B%3F&code_challenge=C-h_a.l~&code_challenge_method=S256");
}

TEST(BuildAuthorizationUrlTest, AppendsToAnEndpointThatAlreadyHasAQuery) {
    const auto url = BuildAuthorizationUrl(ConfigurationWithEndpoint("https://id.example/auth?x=1"),
                                           WebFingerWithScopes("openid"), "http://127.0.0.1:1/oidc/callback",
                                           "s", "c", "n");
    // An endpoint that already has a query gets '&' added instead of a second '?'.
    EXPECT_THAT(url, ::testing::StartsWith("https://id.example/auth?x=1&response_type=code&client_id="));
}

struct QueryCase {
    std::string query;
    QueryMap parameters;
};

class ParseQueryTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryTest, ReadsTheParameters) {
    EXPECT_EQ(ParseQuery(GetParam().query), GetParam().parameters);
}

// '+' decodes to a space and %2B to a literal plus. For a repeated key the last value wins, and
// keys are compared with their case. Empty pieces are skipped, a bare key gets an empty value, and
// only the first '=' splits. Malformed percent sequences such as %ZZ or a trailing %4 are kept as
// written.
INSTANTIATE_TEST_SUITE_P(
    Queries, ParseQueryTest,
    ::testing::Values(QueryCase{"state=S&code=C&iss=X", {{"state", "S"}, {"code", "C"}, {"iss", "X"}}},
                      QueryCase{"a=a+b", {{"a", "a b"}}}, QueryCase{"a=a%2Bb", {{"a", "a+b"}}},
                      QueryCase{"x=%2B+", {{"x", "+ "}}}, QueryCase{"flag", {{"flag", ""}}},
                      QueryCase{"flag=", {{"flag", ""}}}, QueryCase{"code=1&code=2", {{"code", "2"}}},
                      QueryCase{"&&a=1&", {{"a", "1"}}}, QueryCase{"", {}}, QueryCase{"=v", {{"", "v"}}},
                      QueryCase{"k=v=w", {{"k", "v=w"}}}, QueryCase{"na%6De=%C3%B6", {{"name", "\xC3\xB6"}}},
                      QueryCase{"a+b%20c=1", {{"a b c", "1"}}},
                      QueryCase{"Code=1&code=2", {{"Code", "1"}, {"code", "2"}}},
                      QueryCase{"e=%ZZ%4", {{"e", "%ZZ%4"}}}));

struct TargetCase {
    std::string received;
    std::optional<std::string> target;
};

class RequestTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(RequestTargetTest, IsTheSecondPieceOfTheFirstLine) {
    EXPECT_EQ(RequestTargetOf(GetParam().received), GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestTargetTest,
    ::testing::Values(TargetCase{"GET /oidc/callback?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "/oidc/callback?x=1"},
                      TargetCase{"", std::nullopt}, TargetCase{"GET", std::nullopt},
                      TargetCase{"GET\r\n/a b", std::nullopt}, TargetCase{"GET /a", "/a"},
                      TargetCase{"GET  /a HTTP/1.1\r\n", ""}, TargetCase{"GET /\xC3\xB6 HTTP/1.1\r\n", "/??"},
                      TargetCase{"GET /a\nHost: b\n", "/a"}));

TEST(WriteRedirectPageTest, WritesHeadAndPageWithTheLengthInUtf8Bytes) {
    // One end of the pair is written by WriteRedirectPage, and the other is read the way a browser
    // would read it.
    auto [near, far] = platform::ConnectedSocketPair();
    LoopbackConnection connection{std::move(near)};
    LoopbackConnection peer{std::move(far)};

    WriteRedirectPage(connection, "404 Not Found", "Diese Adresse gehört nicht zum Varnholm Launcher.",
                      WaitLimit{std::chrono::steady_clock::now() + std::chrono::minutes(1), {}});
    // Closing after the write lets the reader see the end of the stream, and that ends the loop
    // below.
    connection.Close();

    std::string written;
    // Reads until the connection no longer reports Open. Between reads it waits on the peer socket
    // for up to a minute, and a true result from the wait stops the test instead of looping.
    while (peer.ReadAvailable(written, 64 * 1024) == LoopbackConnection::ReadState::Open) {
        std::array wait{platform::SocketWait{.socket = peer.Handle()}};
        ASSERT_FALSE(platform::WaitForSockets(wait, std::chrono::minutes(1)));
    }
    // 241 characters, 242 bytes: the "ö" takes two.
    EXPECT_EQ(written,
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: 242\r\n"
              "Connection: close\r\n"
              "\r\n"
              "<!DOCTYPE html>\n"
              "<html lang=\"de\"><head><meta charset=\"utf-8\"><title>Varnholm Launcher</title></head>\n"
              "<body style=\"font-family:sans-serif;text-align:center;padding-top:4em\">"
              "<p>Diese Adresse gehört nicht zum Varnholm Launcher.</p></body></html>");
}

TEST(WriteRedirectPageTest, FailsOnAClosedConnection) {
    auto [near, far] = platform::ConnectedSocketPair();
    LoopbackConnection connection{std::move(near)};
    // Closing the far end first means every later write goes to a peer that is gone.
    far.Close();
    const WaitLimit limit{std::chrono::steady_clock::now() + std::chrono::minutes(1), {}};

#ifdef _WIN32
    // Windows learns that the peer has gone only from the reset that answers a first write.
    try {
        WriteRedirectPage(connection, "200 OK", "x", limit);
    } catch (const LoopbackError&) {
    }
    // Waiting until the socket shows the reset makes the checked write below fail every time
    // rather than depending on timing.
    std::array wait{platform::SocketWait{.socket = connection.Handle()}};
    ASSERT_FALSE(platform::WaitForSockets(wait, std::chrono::minutes(1)));
    ASSERT_TRUE(wait[0].ready || wait[0].failed) << "no reset arrived";
#endif
    // A write after the peer has left, a write after this side's own Close, and a second Close are
    // each expected to throw LoopbackError.
    EXPECT_THROW(WriteRedirectPage(connection, "200 OK", "x", limit), LoopbackError);
    connection.Close();
    EXPECT_THROW(WriteRedirectPage(connection, "200 OK", "x", limit), LoopbackError);
    EXPECT_THROW(connection.Close(), LoopbackError);
}

} // namespace
} // namespace launcher::cloud
