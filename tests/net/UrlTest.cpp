#include "net/Url.h"

#include "net/HttpClient.h"

#include <gtest/gtest.h>

namespace launcher::net {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(PercentEncodeDataString, KeepsOnlyUnreservedCharacters) {
    const std::vector<TextCase> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"://", "%3A%2F%2F"},
        {"a b", "a%20b"},
        {"+&=?#/%", "%2B%26%3D%3F%23%2F%25"},
        {"acct:spieler@cloud.example", "acct%3Aspieler%40cloud.example"},
        {"\xC3\xA4\xE2\x82\xAC", "%C3%A4%E2%82%AC"}, // UTF-8 bytes, upper-case hex
        {std::string("\x00\xFF", 2), "%00%FF"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PercentEncodeDataString(input), expected) << input;
    }
}

TEST(FormUrlEncode, EncodesFieldsInOrderWithBlanksAsPlus) {
    EXPECT_EQ(FormUrlEncode({}), "");
    EXPECT_EQ(FormUrlEncode({{"grant_type", "authorization_code"},
                             {"redirect_uri", "http://127.0.0.1:5000/oidc/callback"},
                             {"a b", "c d+e"},
                             {"empty", ""}}),
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foidc%2Fcallback"
              "&a+b=c+d%2Be&empty=");
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
    const std::vector<TextCase> cases = {
        {"a%20b", "a b"}, {"%3a%2F", ":/"},   {"%C3%A4", "\xC3\xA4"},
        {"100%", "100%"}, {"%zz%4", "%zz%4"}, {"%%41", "%A"},
        {"a+b", "a+b"},   {"", ""},           {"%2525", "%25"}, // one level only
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PercentDecode(input), expected) << input;
    }
    const std::string awkward = "Pfad mit Leerzeichen/äöü?&=+%";
    EXPECT_EQ(PercentDecode(PercentEncodeDataString(awkward)), awkward);
}

TEST(ResolveUri, FollowsTheReferenceResolutionRules) {
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<TextCase> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
    };
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(ResolveUri(base, reference), expected) << reference;
    }
}

TEST(ResolveUri, ResolvesAgainstAnOrigin) {
    EXPECT_EQ(ResolveUri("https://cloud.example", "/.well-known/webfinger?resource=acct%3Ax"),
              "https://cloud.example/.well-known/webfinger?resource=acct%3Ax");
    EXPECT_EQ(ResolveUri("https://cloud.example", "graph/v1.0/me/drives"),
              "https://cloud.example/graph/v1.0/me/drives");
    EXPECT_EQ(ResolveUri("https://cloud.example:8443/dav/", "spaces/x%24y"),
              "https://cloud.example:8443/dav/spaces/x%24y");
}

TEST(ResolveUri, RefusesWhatCannotBeResolved) {
    for (const std::string base : {"", "/relative/base", "cloud.example/x", "https://", "https://a b"}) {
        EXPECT_THROW(ResolveUri(base, "x"), UriFormatError) << base;
    }
    EXPECT_THROW(ResolveUri("https://cloud.example", "with blank"), UriFormatError);
}

TEST(IsAbsoluteUri, NeedsASchemeAndForWebSchemesAHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://cloud.example", true},
        {"http://127.0.0.1:5000/oidc/callback", true},
        {"mailto:spieler@cloud.example", true},
        {"https://", false},
        {"https://:443/x", false},
        {"/dav/spaces", false},
        {"cloud.example", false},
        {"", false},
        {"https://cloud.example/a b", false},
        {"https://cloud.example:99999/", false},
        {"https://cloud.example:port/", false},
        {"1https://cloud.example", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(IsAbsoluteUri(text), expected) << text;
    }
}

TEST(ParseAbsoluteUri, SplitsTheParts) {
    const UriParts parts = ParseAbsoluteUri("HTTPS://user@Cloud.Example:8443/dav/x%20y?depth=1&a=b#frag");
    EXPECT_EQ(parts.scheme, "https");
    EXPECT_EQ(parts.host, "cloud.example");
    EXPECT_EQ(parts.port, 8443);
    EXPECT_EQ(parts.path, "/dav/x%20y");
    EXPECT_EQ(parts.query, "depth=1&a=b");

    const UriParts origin = ParseAbsoluteUri("https://[::1]");
    EXPECT_EQ(origin.host, "[::1]");
    EXPECT_EQ(origin.port, std::nullopt);
    EXPECT_EQ(origin.path, "/");
    EXPECT_EQ(origin.query, "");

    EXPECT_THROW(ParseAbsoluteUri("/only/a/path"), UriFormatError);
}

TEST(SchemeAndAuthority, NamesThePortOnlyWhenItIsNotTheDefault) {
    const std::vector<TextCase> cases = {
        {"https://cloud.example/x?y=1", "https://cloud.example"},
        {"https://cloud.example:443/x", "https://cloud.example"},
        {"https://cloud.example:8443/x", "https://cloud.example:8443"},
        {"http://cloud.example:80", "http://cloud.example"},
        {"http://cloud.example:443", "http://cloud.example:443"},
        {"HTTPS://Spieler@Cloud.Example/", "https://cloud.example"},
        {"https://127.0.0.1:5001/.well-known/openid-configuration", "https://127.0.0.1:5001"},
    };
    for (const auto& [uri, expected] : cases) {
        EXPECT_EQ(SchemeAndAuthority(uri), expected) << uri;
    }
    EXPECT_THROW(SchemeAndAuthority("no-uri"), UriFormatError);
}

TEST(StandardReasonPhrase, KnowsTheStandardCodes) {
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "OK"},
        {201, "Created"},
        {207, "Multi-Status"},
        {302, "Found"},
        {401, "Unauthorized"},
        {404, "Not Found"},
        {500, "Internal Server Error"},
        {599, ""},
        {0, ""},
    };
    for (const auto& [code, phrase] : cases) {
        EXPECT_EQ(StandardReasonPhrase(code), phrase) << code;
    }
}

} // namespace
} // namespace launcher::net
