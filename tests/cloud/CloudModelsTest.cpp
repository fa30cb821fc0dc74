/*
 * Tests how the cloud models read WebFinger and UserInfo answers and ID tokens. ReadWebFinger
 * serialises a json document and reads it back through json::Deserialize with the Lean registry,
 * then dereferences the result, so every caller assumes the read succeeds. The parameter tables
 * fix which link gives the issuer, when the client-id property counts, which claim becomes the
 * user name, and which broken ID tokens are reported on standard error rather than dropped
 * quietly.
 */
#include "cloud/CloudModels.h"

#include "CloudTestSupport.h"
#include "common/Base64.h"
#include "testkit/OutputCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::cloud {
namespace {

using ::testing::HasSubstr;

WebFingerResponse ReadWebFinger(const nlohmann::json& document) {
    return *json::Deserialize<WebFingerResponse>(document.dump(), json::Registry::Lean);
}

TEST(WebFingerResponseTest, MemberNamesAreReadWithoutRegardToLetterCase) {
    // Member names such as SUBJECT or HREF are matched in any case, and unknown members and extra
    // link fields are ignored.
    const auto answer =
        ReadWebFinger({{"SUBJECT", "acct:x"},
                       {"Aliases", {"https://a"}},
                       {"LINKS", {{{"REL", kIssuerRelation}, {"HREF", "https://id"}, {"Other", 1}}}},
                       {"properties", {{kClientIdPropertyKey, "id"}}},
                       {"unknown", {1, 2}}});
    EXPECT_EQ(answer.Subject, "acct:x");
    EXPECT_EQ(answer.OidcIssuer(), "https://id");
    EXPECT_EQ(answer.OidcClientId(), "id");
}

struct IssuerCase {
    std::string name;
    nlohmann::json links; // null: no links member
    std::string issuer;
};

class OidcIssuerTest : public ::testing::TestWithParam<IssuerCase> {};

TEST_P(OidcIssuerTest, IsTheFirstLinkWithTheIssuerRelation) {
    nlohmann::json document = nlohmann::json::object();
    // A null links value leaves the document with no links member at all, which is a different
    // case from an empty array.
    if (!GetParam().links.is_null()) {
        document["links"] = GetParam().links;
    }
    EXPECT_EQ(ReadWebFinger(document).OidcIssuer(), GetParam().issuer);
}

// The relation in upper case, used to show that rel values are compared without regard to case.
const std::string kUpperRelation = "HTTP://OPENID.NET/SPECS/CONNECT/1.0/ISSUER";

// In FirstMatchWins, the first link whose rel matches in any case supplies the href even though a
// later link matches exactly. In MatchWithoutHref, a matching link without an href gives an empty
// issuer instead of falling through to the next link. A link without a rel never matches.
INSTANTIATE_TEST_SUITE_P(
    Links, OidcIssuerTest,
    ::testing::Values(
        IssuerCase{"NoLinks", nullptr, ""}, IssuerCase{"EmptyLinks", nlohmann::json::array(), ""},
        IssuerCase{"OtherRelation", {{{"rel", "self"}, {"href", "https://a"}}}, ""},
        IssuerCase{
            "RelationInOtherCase", {{{"rel", kUpperRelation}, {"href", "https://upper"}}}, "https://upper"},
        IssuerCase{"FirstMatchWins",
                   {{{"rel", "self"}, {"href", "https://self"}},
                    {{"rel", kUpperRelation}, {"href", "https://first"}},
                    {{"rel", kIssuerRelation}, {"href", "https://second"}}},
                   "https://first"},
        IssuerCase{"MatchWithoutHref",
                   {{{"rel", kIssuerRelation}}, {{"rel", kIssuerRelation}, {"href", "https://b"}}},
                   ""},
        IssuerCase{"LinkWithoutRelation", {{{"href", "https://a"}}}, ""}),
    [](const auto& info) { return info.param.name; });

struct ClientIdCase {
    std::string name;
    nlohmann::json properties;
    std::string clientId;
};

class OidcClientIdTest : public ::testing::TestWithParam<ClientIdCase> {};

TEST_P(OidcClientIdTest, IsTheClientIdPropertyOnlyWhenItIsText) {
    EXPECT_EQ(ReadWebFinger({{"properties", GetParam().properties}}).OidcClientId(), GetParam().clientId);
}

// Only a string value counts; a number, null, array, object or true, and an absent key, all give
// an empty string. The property key is compared exactly, so the upper-case key is not found.
INSTANTIATE_TEST_SUITE_P(
    Properties, OidcClientIdTest,
    ::testing::Values(ClientIdCase{"Text", {{kClientIdPropertyKey, "desk"}}, "desk"},
                      ClientIdCase{"Number", {{kClientIdPropertyKey, 5}}, ""},
                      ClientIdCase{"Null", {{kClientIdPropertyKey, nullptr}}, ""},
                      ClientIdCase{"Array", {{kClientIdPropertyKey, {"desk"}}}, ""},
                      ClientIdCase{"Object", {{kClientIdPropertyKey, {{"id", "desk"}}}}, ""},
                      ClientIdCase{"True", {{kClientIdPropertyKey, true}}, ""},
                      ClientIdCase{"Absent", nlohmann::json::object(), ""},
                      ClientIdCase{
                          "KeyInOtherCase", {{"HTTP://OPENCLOUD.EU/NS/OIDC/CLIENT_ID", "desk"}}, ""}),
    [](const auto& info) { return info.param.name; });

// A key that is present with null yields a json null, while an absent key yields no value. Absent
// includes a key that differs only in case and a document with no properties.
TEST(WebFingerResponseTest, GetPropertyTellsAbsentFromNull) {
    const auto answer = ReadWebFinger({{"properties", {{"k", nullptr}}}});
    ASSERT_TRUE(answer.GetProperty("k").has_value());
    EXPECT_TRUE(answer.GetProperty("k")->is_null());
    EXPECT_FALSE(answer.GetProperty("K").has_value());
    EXPECT_FALSE(ReadWebFinger(nlohmann::json::object()).GetProperty("k").has_value());
}

struct UserNameCase {
    std::string name;
    nlohmann::json claims;
    std::optional<std::string> userName;
};

class UserNameTest : public ::testing::TestWithParam<UserNameCase> {};

TEST_P(UserNameTest, PrefersUserNameThenEmailThenSubject) {
    const auto claims = json::Deserialize<UserInfoResponse>(GetParam().claims.dump(), json::Registry::Lean);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->UserName(), GetParam().userName);
}

// The order is preferred_username, then email, then sub, and name alone never counts. A present
// but empty preferred_username still wins, while a null one is treated as absent. Claim names
// match in any case.
INSTANTIATE_TEST_SUITE_P(
    Claims, UserNameTest,
    ::testing::Values(
        UserNameCase{
            "All", {{"sub", "s"}, {"email", "e@x"}, {"preferred_username", "p"}, {"name", "n"}}, "p"},
        UserNameCase{"SubjectAndName", {{"sub", "s"}, {"name", "n"}}, "s"},
        UserNameCase{"EmailWithoutPreferred", {{"sub", "s"}, {"email", "e@x"}}, "e@x"},
        UserNameCase{"EmptyPreferredCounts", {{"preferred_username", ""}, {"email", "e@x"}}, ""},
        UserNameCase{"NullPreferredIsAbsent", {{"preferred_username", nullptr}, {"email", "e@x"}}, "e@x"},
        UserNameCase{"OnlyName", {{"name", "n"}}, std::nullopt},
        UserNameCase{"NamesInUpperCase", {{"SUB", "s"}, {"PREFERRED_USERNAME", "p"}}, "p"},
        UserNameCase{"Nothing", nlohmann::json::object(), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// URL-safe Base64 of raw text, used to build ID-token payloads by hand.
std::string Encoded(const std::string& text) {
    return Base64Encode(std::as_bytes(std::span(text)), Base64Alphabet::UrlSafe);
}

struct IdTokenCase {
    std::string name;
    std::optional<std::string> idToken;
    std::optional<std::string> userName; // of the claims read
    bool claimsRead;
    bool reportsOnStandardError;
};

class ReadIdTokenClaimsTest : public ::testing::TestWithParam<IdTokenCase> {};

TEST_P(ReadIdTokenClaimsTest, ReadsOnlyThePayload) {
    // Output is captured only around the call, so the checks see just what ReadIdTokenClaims
    // printed.
    testkit::OutputCapture capture;
    const auto claims = ReadIdTokenClaims(GetParam().idToken);
    capture.Stop();

    ASSERT_EQ(claims.has_value(), GetParam().claimsRead);
    if (claims) {
        EXPECT_EQ(claims->UserName(), GetParam().userName);
    }
    if (GetParam().reportsOnStandardError) {
        EXPECT_THAT(capture.StandardError(),
                    ::testing::StartsWith("ID Token konnte nicht gelesen werden: '"));
    } else {
        EXPECT_EQ(capture.StandardError(), "");
    }
    EXPECT_EQ(capture.StandardOutput(), "");
}

// Only the second dot-separated piece is decoded. The header and signature may be anything, two
// pieces are enough, and trailing '=' padding is accepted. A missing, empty or one-piece token, or
// a payload that decodes to null, gives no claims and prints nothing. A payload with a '+' outside
// the URL-safe alphabet gives no claims and a line on standard error, as does a 5-character
// payload (5 mod 4 is 1, a length no Base64 text has). An empty payload, text that is not JSON, an
// array, or a claim of the wrong kind behaves the same way.
INSTANTIATE_TEST_SUITE_P(
    Tokens, ReadIdTokenClaimsTest,
    ::testing::Values(
        IdTokenCase{"Compact", test::MakeIdToken({{"preferred_username", "alrik"}}), "alrik", true, false},
        IdTokenCase{"PaddedPayload", "h." + Encoded(R"({"sub":"s12"})") + "==.sig", "s12", true, false},
        IdTokenCase{"TwoPieces", "h." + Encoded(R"({"email":"e@x"})"), "e@x", true, false},
        IdTokenCase{"HeaderAndSignatureIgnored", "!!." + Encoded(R"({"sub":"s"})") + ".!!", "s", true, false},
        IdTokenCase{"Absent", std::nullopt, std::nullopt, false, false},
        IdTokenCase{"Empty", "", std::nullopt, false, false},
        IdTokenCase{"OnePiece", Encoded(R"({"sub":"s"})"), std::nullopt, false, false},
        IdTokenCase{"NullPayload", "h." + Encoded("null") + ".s", std::nullopt, false, false},
        IdTokenCase{"NotBase64Url", "h.eyJzdWIiOiJzIn0+.s", std::nullopt, false, true},
        IdTokenCase{"BrokenLength", "h.eyJzd.s", std::nullopt, false, true},
        IdTokenCase{"EmptyPayload", "h..s", std::nullopt, false, true},
        IdTokenCase{"NotJson", "h." + Encoded("not json") + ".s", std::nullopt, false, true},
        IdTokenCase{"ClaimOfWrongKind", "h." + Encoded(R"({"sub":5})") + ".s", std::nullopt, false, true},
        IdTokenCase{"ArrayPayload", "h." + Encoded("[1]") + ".s", std::nullopt, false, true}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace launcher::cloud
