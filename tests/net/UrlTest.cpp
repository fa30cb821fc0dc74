/*
 * Table-driven checks of the URI helpers: percent and form encoding, decoding, reference
 * resolution, parsing absolute URIs into parts, origins, loopback hosts and the HTTPS-or-loopback
 * rule, plus standard reason phrases. Each failing case prints its input. Loopback detection is
 * also checked against libcurl's own URL parser: whenever curl reduces a numeric host to a dotted
 * IPv4 address, the helper must agree with whether that address starts with "127.".
 */
#include "net/Url.h"

#include "common/Text.h"
#include "net/HttpClient.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <memory>

namespace launcher::net {
namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

// Only letters, digits, '-', '.', '_' and '~' pass unchanged. Every other byte becomes %XX in
// upper-case hex, including '/', '%', each byte of a multi-byte UTF-8 character, and NUL.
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
        // The pair-constructed std::string case keeps its NUL byte because it is built with an
        // explicit length of 2.
        EXPECT_EQ(PercentEncodeDataString(input), expected) << input;
    }
}

// Fields are joined with '&' in the order given. A blank becomes '+', and a literal '+' becomes
// %2B, so "c d+e" gives "c+d%2Be". An empty value keeps its '=', and an empty list gives an empty
// string.
TEST(FormUrlEncode, EncodesFieldsInOrderWithBlanksAsPlus) {
    EXPECT_EQ(FormUrlEncode({}), "");
    EXPECT_EQ(FormUrlEncode({{"grant_type", "authorization_code"},
                             {"redirect_uri", "http://127.0.0.1:5000/oidc/callback"},
                             {"a b", "c d+e"},
                             {"empty", ""}}),
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foidc%2Fcallback"
              "&a+b=c+d%2Be&empty=");
}

// An escape is '%' and two hex digits in either case; anything else keeps its '%'. For "%%41", the
// first '%' is followed by "%4" and stays, while "%41" becomes 'A', giving "%A". '+' is not turned
// into a blank, and only one level is decoded.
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
    // The round trip has to restore blanks, non-ASCII UTF-8 and reserved characters exactly.
    EXPECT_EQ(PercentDecode(PercentEncodeDataString(awkward)), awkward);
}

// Dot segments are removed, and ".." never climbs above the root, as in "../../../g". A query-only
// reference keeps the base path, a fragment-only one keeps the query too, an empty one gives the
// base, and dots inside a query stay untouched.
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

// A base without a path acts as "/", so a relative reference lands under the root. A base path
// ending in '/' is kept, and percent escapes pass through unchanged.
TEST(ResolveUri, ResolvesAgainstAnOrigin) {
    EXPECT_EQ(ResolveUri("https://cloud.example", "/.well-known/webfinger?resource=acct%3Ax"),
              "https://cloud.example/.well-known/webfinger?resource=acct%3Ax");
    EXPECT_EQ(ResolveUri("https://cloud.example", "graph/v1.0/me/drives"),
              "https://cloud.example/graph/v1.0/me/drives");
    EXPECT_EQ(ResolveUri("https://cloud.example:8443/dav/", "spaces/x%24y"),
              "https://cloud.example:8443/dav/spaces/x%24y");
}

TEST(ResolveUri, RefusesWhatCannotBeResolved) {
    // The bases that fail here lack a scheme or a host, or contain a blank.
    for (const std::string base : {"", "/relative/base", "cloud.example/x", "https://", "https://a b"}) {
        EXPECT_THROW(ResolveUri(base, "x"), UriFormatError) << base;
    }
    EXPECT_THROW(ResolveUri("https://cloud.example", "with blank"), UriFormatError);
}

// A scheme must start with a letter. http and https also need a non-empty host and, if given, a
// numeric port of at most 65535. "mailto:" needs no host, and a blank anywhere makes the text not
// absolute.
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
    // The scheme and host are lower-cased, the user part is dropped, the path keeps its escapes,
    // the query has no '?', and the fragment belongs to neither the path nor the query.
    const UriParts parts = ParseAbsoluteUri("HTTPS://user@Cloud.Example:8443/dav/x%20y?depth=1&a=b#frag");
    EXPECT_EQ(parts.scheme, "https");
    EXPECT_EQ(parts.host, "cloud.example");
    EXPECT_EQ(parts.port, 8443);
    EXPECT_EQ(parts.path, "/dav/x%20y");
    EXPECT_EQ(parts.query, "depth=1&a=b");

    // An IPv6 literal keeps its brackets, a missing port is nullopt and a missing path reads as
    // "/".
    const UriParts origin = ParseAbsoluteUri("https://[::1]");
    EXPECT_EQ(origin.host, "[::1]");
    EXPECT_EQ(origin.port, std::nullopt);
    EXPECT_EQ(origin.path, "/");
    EXPECT_EQ(origin.query, "");

    EXPECT_THROW(ParseAbsoluteUri("/only/a/path"), UriFormatError);
}

// The port is dropped when it is 443 for https or 80 for http, and kept otherwise, so http with
// 443 keeps it. Case is lowered, the user part is dropped, and the path and query are cut away.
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

struct HostCase {
    std::string host;
    bool loopback;
};

// 127.0.0.0/8 in the spellings curl connects to, and texts that only look like it.
const std::vector<HostCase> kHostCases = {
    {"127.0.0.1", true},
    {"127.255.0.9", true},
    {"127.1", true},
    {"127.0.1", true},
    {"2130706433", true},
    {"0x7f000001", true},
    {"0X7F.1", true},
    {"0x7f.1", true},
    {"0177.0.0.1", true},
    {"0177.1", true},
    {"127.0.0.01", true},
    {"127.0x0.0.0xff", true},
    {"127.16777215", true},
    {"127.0.65535", true},
    {"localhost", true},
    {"LOCALHOST", true},
    {"LocalHost", true},
    {"::1", true},
    {"[::1]", true},
    {"127.0.0.1.5", false},
    {"127.0.0.1.", false},
    {".127.0.0.1", false},
    {"127..0.1", false},
    {"127.0.0.256", false},
    {"127.16777216", false},
    {"127.0.65536", false},
    {"256.0.0.1", false},
    {"0x17f.1", false},
    {"4294967296", false},
    {"2130706432", true},
    {"2147483648", false},
    {"128.0.0.1", false},
    {"126.255.255.255", false},
    {"0.0.0.0", false},
    {"0", false},
    {"0x", false},
    {"0x.1", false},
    {"08.0.0.1", false},
    {"0179.0.0.1", false},
    {"0x7g.1", false},
    {"-127.0.0.1", false},
    {"+127.0.0.1", false},
    {"127.0.0.1a", false},
    {"127.0.0.1.example.org", false},
    {"localhost.evil", false},
    {"evil.localhost", false},
    {"localhost.", false},
    {"::2", false},
    {"[::2]", false},
    {"[127.0.0.1]", false},
    {"", false},
};

// Each entry of kHostCases is checked against the rule alone, without curl.
TEST(IsLoopbackHost, Takes127Slash8InEverySpellingLocalhostAndIpv6Loopback) {
    for (const auto& [host, loopback] : kHostCases) {
        EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
    }
}

// Four numbers of 0 to 255 without leading zeros: how curl writes an IPv4 address it has read.
bool IsDottedQuad(const std::string& text) {
    // The text is read as four parts. Parts 0 to 2 end at the next '.', and the last runs to the
    // end, so any extra dot lands in the last part and fails its digit check.
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t end = part < 3 ? text.find('.', start) : text.size();
        const std::string digits = text.substr(start, end - start);
        if (end == std::string::npos || digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0') || std::stoi(digits) > 255) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// curl itself reads a numeric host into the dotted form of the address it connects to; where it reads
// one as an address, it is a loopback address exactly when the rule says so.
TEST(IsLoopbackHost, AgreesWithTheAddressCurlConnectsTo) {
    // One handle is reused for every host, since each curl_url_set replaces the whole URL.
    // curl_url_cleanup frees the handle at scope end.
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    ASSERT_TRUE(url);
    for (const auto& [host, loopback] : kHostCases) {
        // Empty, bracketed and colon-containing hosts are IPv6 forms or nothing at all, so they
        // have no IPv4 reading to compare.
        if (host.empty() || host.front() == '[' || host.find(':') != std::string::npos) {
            continue; // no IPv4 number
        }
        if (curl_url_set(url.get(), CURLUPART_URL, ("http://" + host + "/").c_str(), 0) != CURLUE_OK) {
            // When curl refuses the URL outright, the rule must not call the host loopback.
            EXPECT_FALSE(loopback) << host << ": curl takes no such address";
            continue;
        }
        char* normalised = nullptr;
        ASSERT_EQ(curl_url_get(url.get(), CURLUPART_HOST, &normalised, 0), CURLUE_OK) << host;
        // curl_url_get allocates the host string; owned releases it with curl_free.
        const std::unique_ptr<char, decltype(&curl_free)> owned(normalised, curl_free);
        const std::string address(normalised);
        const bool dottedAddress = IsDottedQuad(address);
        if (dottedAddress) {
            EXPECT_EQ(address.starts_with("127."), loopback) << host << " is " << address << " to curl";
        } else {
            // When curl keeps the host as a name, only "localhost" in any letter case may count as
            // loopback.
            EXPECT_FALSE(loopback && LowerAscii(host) != "localhost") << host << " is a name to curl";
        }
    }
}

TEST(IsHttpsOrLoopbackHttp, TakesHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://cloud.example/x", true},
        {"HTTPS://cloud.example", true},
        {"https://127.0.0.1.5/", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://127.1/x", true},
        {"http://0x7f.1/x", true},
        {"http://LOCALHOST/x", true},
        {"http://[::1]:9/x", true},
        {"http://spieler@127.0.0.1/x", true},
        {"HTTP://localhost", true},
        {"http://cloud.example/x", false},
        {"http://127.0.0.1.5/x", false},
        {"http://127.0.0.1@cloud.example/x", false},
        {"http://localhost.evil/x", false},
        {"http://0.0.0.0/x", false},
        {"http://[::2]/x", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"kein Link", false},
        {"", false},
    };
    for (const auto& [address, allowed] : cases) {
        EXPECT_EQ(IsHttpsOrLoopbackHttp(address), allowed) << address;
    }
}

// A code without a standard phrase, such as 599 or 0, gives an empty string.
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
