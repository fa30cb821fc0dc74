/*
 * Checks ReadPluginRelease, which reads a release document into a tag, a download address and a
 * digest. Release and Asset insert their values as raw JSON text, so callers pass quoted strings
 * or null. The tests cover which asset is chosen, whose digest is taken, and the refusal messages,
 * which name the offending member.
 */
#include "game/PluginRelease.h"

#include "common/JsonRecords.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::game {
namespace {

using testing::HasSubstr;

// tag and assets go in unquoted: Release(R"("v1")", "[]") gives {"tag_name":"v1","assets":[]}, and
// Release("null", ...) gives a null tag.
std::string Release(const std::string& tag, const std::string& assets) {
    return R"({"tag_name":)" + tag + R"(,"assets":)" + assets + "}";
}

// The name is raw JSON, so it can be null, while the address is always put in quotes.
std::string Asset(const std::string& name, const std::string& address) {
    return R"({"name":)" + name + R"(,"browser_download_url":")" + address + R"("})";
}

TEST(PluginReleaseTest, TheFirstAssetNamedLikeAPluginArchiveIsChosen) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> tag;
        std::optional<std::string> address;
    };
    // A name matches when it starts with REDODOruriz and ends with .zip, ignoring ASCII letter
    // case only; the dotted capital İ does not fold to i. The first match wins, and assets after
    // it are not examined, even malformed ones. A null name is skipped. A null tag still allows an
    // address, the tag is kept unchanged with its blanks and newline, and a leading UTF-8 byte
    // order mark and extra members are accepted.
    const std::vector<Case> cases = {
        {"one archive", Release(R"("v1.0")", "[" + Asset(R"("REDODOruriz.zip")", "https://a/1") + "]"),
         "v1.0", "https://a/1"},
        {"letter case of the name",
         Release(R"("v1")", "[" + Asset(R"("redodoRURIZ-1.0.ZIP")", "https://a/upper") + "]"), "v1",
         "https://a/upper"},
        {"first match wins",
         Release(R"("v1")", "[" + Asset(R"("notes.txt")", "https://a/notes") + "," +
                                Asset(R"("REDODOruriz-b.zip")", "https://a/first") + "," +
                                Asset(R"("REDODOruriz-a.zip")", "https://a/second") + "]"),
         "v1", "https://a/first"},
        {"null name skipped",
         Release(R"("v1")", "[" + Asset("null", "https://a/null") + "," +
                                Asset(R"("REDODOruriz.zip")", "https://a/named") + "]"),
         "v1", "https://a/named"},
        {"only a non-ASCII letter differs",
         Release(R"("v1")", "[" + Asset(R"("REDODORURİZ.zip")", "https://a/dotted") + "]"), "v1",
         std::nullopt},
        {"wrong prefix", Release(R"("v1")", "[" + Asset(R"("xREDODOruriz.zip")", "https://a/x") + "]"), "v1",
         std::nullopt},
        {"wrong suffix", Release(R"("v1")", "[" + Asset(R"("REDODOruriz.zip.sig")", "https://a/s") + "]"),
         "v1", std::nullopt},
        {"no assets", Release(R"("v1")", "[]"), "v1", std::nullopt},
        {"null tag", Release("null", "[" + Asset(R"("REDODOruriz.zip")", "https://a/1") + "]"), std::nullopt,
         "https://a/1"},
        {"tag kept as it is", Release(R"(" V2 \n")", "[]"), " V2 \n", std::nullopt},
        {"later assets are not looked at",
         Release(R"("v1")", "[" + Asset(R"("REDODOruriz.zip")", "https://a/1") + R"(,{"kaputt":true},7])"),
         "v1", "https://a/1"},
        {"byte order mark and other members",
         "\xEF\xBB\xBF" + std::string(R"({"id":1,"tag_name":"v3","draft":false,"assets":[)") +
             Asset(R"("REDODOruriz.zip")", "https://a/3") + "]}",
         "v3", "https://a/3"},
    };
    // Tag and address are checked separately, so a case can expect one and not the other.
    for (const auto& [what, body, tag, address] : cases) {
        const auto release = ReadPluginRelease(body);
        EXPECT_EQ(release.tag, tag) << what;
        EXPECT_EQ(release.downloadAddress, address) << what;
    }
}

TEST(PluginReleaseTest, TheDigestIsTheChosenAssetsOwn) {
    // The digest goes in as raw JSON, so "null" gives a null member.
    const auto withDigest = [](const std::string& name, const std::string& digest) {
        return R"({"name":)" + name + R"(,"browser_download_url":"https://a/x","digest":)" + digest + "}";
    };
    struct Case {
        const char* what;
        std::string assets;
        std::optional<std::string> digest;
    };
    // The digest comes from the chosen asset only. A digest on a non-matching asset earlier in the
    // list is not used, and a null or absent digest gives none.
    const std::vector<Case> cases = {
        {"named", "[" + withDigest(R"("REDODOruriz.zip")", R"("sha256:ab12")") + "]", "sha256:ab12"},
        {"null", "[" + withDigest(R"("REDODOruriz.zip")", "null") + "]", std::nullopt},
        {"absent", "[" + Asset(R"("REDODOruriz.zip")", "https://a/x") + "]", std::nullopt},
        {"another asset's",
         "[" + withDigest(R"("notes.txt")", R"("sha256:ff")") + "," +
             Asset(R"("REDODOruriz.zip")", "https://a/x") + "]",
         std::nullopt},
    };
    for (const auto& [what, assets, digest] : cases) {
        EXPECT_EQ(ReadPluginRelease(Release(R"("v1")", assets)).digest, digest) << what;
    }
}

TEST(PluginReleaseTest, DocumentsThatDoNotFitAreRefusedNamingTheElement) {
    struct Case {
        std::string body;
        std::string fragment; // of the message
    };
    // Refusals cover text that is not JSON, a top level that is not an object, missing members
    // (reported with "fehlt"), members of the wrong type, a non-object asset, a non-string digest,
    // and nesting 100 levels deep past the limit of 64. An asset without a name is refused even
    // though it does not match.
    const std::vector<Case> cases = {
        {"", "Kein gültiges JSON"},
        {"<html>rate limited</html>", "Kein gültiges JSON"},
        {"[]", "kein JSON-Objekt"},
        {"null", "kein JSON-Objekt"},
        {R"("REDODOruriz.zip")", "kein JSON-Objekt"},
        {R"({"assets":[]})", "'tag_name' fehlt"},
        {R"({"tag_name":"v1"})", "'assets' fehlt"},
        {R"({"tag_name":1,"assets":[]})", "'tag_name'"},
        {R"({"tag_name":"v1","assets":null})", "'assets'"},
        {R"({"tag_name":"v1","assets":{}})", "'assets'"},
        {R"({"tag_name":"v1","assets":[{"browser_download_url":"https://a"}]})", "'name' fehlt"},
        {R"({"tag_name":"v1","assets":[{"name":5}]})", "'name'"},
        {R"({"tag_name":"v1","assets":["REDODOruriz.zip"]})", "'assets'"},
        {R"({"tag_name":"v1","assets":[{"name":"REDODOruriz.zip"}]})", "'browser_download_url' fehlt"},
        {R"({"tag_name":"v1","assets":[{"name":"REDODOruriz.zip","browser_download_url":null}]})",
         "'browser_download_url'"},
        {R"({"tag_name":"v1","assets":[{"name":"REDODOruriz.zip","browser_download_url":["x"]}]})",
         "'browser_download_url'"},
        {R"({"tag_name":"v1","assets":[{"name":"REDODOruriz.zip","browser_download_url":"x","digest":7}]})",
         "'digest'"},
        {R"({"tag_name":"v1","assets":)" + std::string(100, '[') + std::string(100, ']') + "}",
         "tiefer als 64"},
    };
    for (const auto& [body, fragment] : cases) {
        // An accepted document is recorded as a failure. Any exception other than JsonReadError
        // escapes and fails the test.
        try {
            ReadPluginRelease(body);
            ADD_FAILURE() << "accepted: " << body;
        } catch (const json::JsonReadError& error) {
            EXPECT_THAT(error.what(), HasSubstr(fragment)) << body;
        }
    }
}

} // namespace
} // namespace launcher::game
