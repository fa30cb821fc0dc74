/*
 * Tests RemoteListing, the lazy depth-first walk that turns PROPFIND answers into (relative
 * folder, resource) items, against a FakeCloud that serves scripted multistatus bodies per path.
 * It also pins GetResourceName, ExtractDesiredChecksum and CalculateFileChecksum. The fixture
 * chains FakeCloud, HttpClient and WebDavClient, and most tests read the fake's request log
 * through PropfindPaths to prove which folders were asked and when. Listings come either from
 * service.FetchWebDavCollection or from ListingOf, which passes limits and a reporter that
 * collects skipped-entry lines into lines.
 */
#include "sync/RemoteListing.h"

#include "CloudTestSupport.h"
#include "cloud/NextcloudService.h"
#include "common/Failures.h"
#include "testkit/OutputCapture.h"
#include "testkit/TempFolder.h"

#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace launcher::sync {
namespace {

using cloud::NextcloudService;
namespace test = cloud::test;

using test::FakeCloud;
using testkit::ScriptedResponse;

// The percent-escape in the root path makes every test match addresses that are escaped, not plain
// text.
const std::string kRoot = "/dav/spaces/s%241/Varnholm";

// One response of a multistatus body; without a name the body carries a 404 propstat for oc:name
// instead, so the listing must name the entry from its href.
struct Entry {
    std::string href;
    bool collection = false;
    std::optional<std::string> name{};
};

// A multistatus answer the way oCIS writes it: one propstat with what the entry has, one 404 propstat
// for the name it lacks.
std::string Multistatus(const std::vector<Entry>& entries) {
    std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                       R"(<d:multistatus xmlns:s="http://sabredav.org/ns" xmlns:d="DAV:" )"
                       R"(xmlns:oc="http://owncloud.org/ns">)";
    for (const auto& entry : entries) {
        // Each response gets one 200 propstat with the resource type and, when given, the name; a
        // collection is marked by an empty d:collection element.
        body += "<d:response><d:href>" + entry.href + "</d:href><d:propstat><d:prop><d:resourcetype>";
        body += entry.collection ? "<d:collection/>" : "";
        body += "</d:resourcetype>";
        body += entry.name ? "<oc:name>" + *entry.name + "</oc:name>" : "";
        body += "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
        // Exactly one of the two places carries oc:name: the 200 propstat when a name is set,
        // otherwise this 404 propstat.
        body += entry.name ? ""
                           : "<d:propstat><d:prop><oc:name/></d:prop><d:status>HTTP/1.1 404 Not Found"
                             "</d:status></d:propstat>";
        body += "</d:response>";
    }
    return body + "</d:multistatus>";
}

// 207 Multi-Status is the status WebDAV servers answer a PROPFIND with.
ScriptedResponse Listing(const std::vector<Entry>& entries) {
    return ScriptedResponse::Text(207, Multistatus(entries), "application/xml; charset=utf-8");
}

// Folder and File set no name, so item names come from the decoded last href segment.
Entry Folder(const std::string& href) {
    return {href, true};
}
Entry File(const std::string& href) {
    return {href, false};
}

using Item = std::pair<std::string, std::string>; // relative folder, name

// Takes the listing by value and calls Next until it yields nothing, keeping document order; an
// exception thrown by Next leaves Drain unchanged, which the throwing tests rely on.
std::vector<Item> Drain(RemoteListing listing) {
    std::vector<Item> items;
    while (auto item = listing.Next()) {
        items.emplace_back(item->relativeFolder, GetResourceName(item->resource));
    }
    return items;
}

class RemoteListingTest : public ::testing::Test {
protected:
    // A listing whose lines the test keeps.
    RemoteListing ListingOf(const std::string& path, ListingLimits limits = {}) {
        return RemoteListing(
            webDav, properties, "", path, true, [this](const std::string& line) { lines.push_back(line); },
            limits);
    }
    // Keeps only PROPFIND requests, in the order the fake received them, over the whole test so
    // far.
    std::vector<std::string> PropfindPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : cloud.Requests()) {
            if (request.method == "PROPFIND") {
                paths.push_back(request.Path());
            }
        }
        return paths;
    }

    // Members are built in declaration order: service and client read cloud's settings and origin,
    // and webDav holds client, so cloud must come first and client before webDav.
    FakeCloud cloud;
    NextcloudService service{cloud.Settings()};
    net::HttpClient client{net::MakeCurlTransport({.caBundle = cloud.Settings().caBundle}), cloud.Origin()};
    net::WebDavClient webDav{client};
    const std::vector<net::XmlName> properties = ListingProperties();
    std::vector<std::string> lines;
};

TEST_F(RemoteListingTest, WalksDepthFirstInDocumentOrderAndAsksOnlyWhenItNeedsTheNextFolder) {
    // The root's own entry comes first; S stands between a and b, and Leer has no trailing slash
    // yet is routed and asked with one.
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/"), File(kRoot + "/a"), Folder(kRoot + "/S/"),
                                   File(kRoot + "/b"), Folder(kRoot + "/Leer")}));
    cloud.SetRoute(kRoot + "/S/",
                   Listing({Folder(kRoot + "/S/"), File(kRoot + "/S/c"), Folder(kRoot + "/S/T/")}));
    cloud.SetRoute(kRoot + "/S/T/", Listing({Folder(kRoot + "/S/T/"), File(kRoot + "/S/T/d")}));
    cloud.SetRoute(kRoot + "/Leer/", Listing({Folder(kRoot + "/Leer/")}));

    // Creating the listing sends no request yet.
    auto listing = service.FetchWebDavCollection("", kRoot, true);
    EXPECT_THAT(PropfindPaths(), ::testing::IsEmpty());

    // The first Next asks only the root folder, and a is yielded before S is entered.
    auto first = listing.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(GetResourceName(first->resource), "a");
    EXPECT_THAT(PropfindPaths(), ::testing::ElementsAre(kRoot));

    // The second Next must enter S before it can yield anything after a, so S is asked before b
    // comes out.
    auto second = listing.Next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->relativeFolder, "S");
    EXPECT_EQ(GetResourceName(second->resource), "c");
    EXPECT_THAT(PropfindPaths(), ::testing::ElementsAre(kRoot, kRoot + "/S/"));

    std::vector<Item> rest;
    while (auto item = listing.Next()) {
        rest.emplace_back(item->relativeFolder, GetResourceName(item->resource));
    }
    // S/T's file comes before the root's b (depth first); the empty Leer adds no item but is still
    // asked, last.
    EXPECT_THAT(rest, ::testing::ElementsAre(Item{"S/T", "d"}, Item{"", "b"}));
    EXPECT_THAT(PropfindPaths(),
                ::testing::ElementsAre(kRoot, kRoot + "/S/", kRoot + "/S/T/", kRoot + "/Leer/"));
    // Once exhausted, Next keeps returning nothing.
    EXPECT_FALSE(listing.Next());

    // Nothing is kept: a new listing asks the server again.
    EXPECT_THAT(Drain(service.FetchWebDavCollection("", kRoot, true)),
                ::testing::ElementsAre(Item{"", "a"}, Item{"S", "c"}, Item{"S/T", "d"}, Item{"", "b"}));
    // The second listing repeats all four requests after the first four.
    EXPECT_THAT(PropfindPaths(),
                ::testing::ElementsAre(kRoot, kRoot + "/S/", kRoot + "/S/T/", kRoot + "/Leer/", kRoot,
                                       kRoot + "/S/", kRoot + "/S/T/", kRoot + "/Leer/"));
}

TEST_F(RemoteListingTest, WithoutRecursionSkipsSubfoldersAndAnEmptyFolderGivesNothing) {
    // Without recursion S is neither asked nor yielded, and the folder's own entry is never an
    // item.
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/"), Folder(kRoot + "/S/"), File(kRoot + "/a")}));
    // The route has no slash but the own entry has one; the folder still yields nothing.
    cloud.SetRoute("/dav/leer", Listing({Folder("/dav/leer/")}));

    EXPECT_THAT(Drain(service.FetchWebDavCollection("", kRoot, false)),
                ::testing::ElementsAre(Item{"", "a"}));
    EXPECT_THAT(Drain(service.FetchWebDavCollection("", "/dav/leer", true)), ::testing::IsEmpty());
    EXPECT_THAT(PropfindPaths(), ::testing::ElementsAre(kRoot, "/dav/leer"));
}

TEST_F(RemoteListingTest, NamesFoldersByTheirNamePropertyAndStartsBelowTheGivenFolder) {
    // The folder's href segment is x7 but its name property is Karten, which becomes the relative
    // folder, joined to the given prefix Client with a slash.
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/"), {kRoot + "/x7/", true, "Karten"}}));
    cloud.SetRoute(kRoot + "/x7/", Listing({Folder(kRoot + "/x7/"), File(kRoot + "/x7/map0.mul")}));

    EXPECT_THAT(Drain(service.FetchWebDavCollection("Client", kRoot, true)),
                ::testing::ElementsAre(Item{"Client/Karten", "map0.mul"}));
}

TEST_F(RemoteListingTest, TheFoldersOwnEntryIsFoundByItsAddressWhereverItStands) {
    // The own entry stands last, is missing, is written as a full URL, is escaped differently, or
    // is a plain file href without slash; each must neither be yielded nor reported.
    const std::vector<std::pair<std::string, std::vector<Entry>>> cases = {
        {"last", {File(kRoot + "/a"), File(kRoot + "/b"), Folder(kRoot + "/")}},
        {"missing", {File(kRoot + "/a"), File(kRoot + "/b")}},
        {"full URL", {File(kRoot + "/a"), Folder(cloud.Origin() + kRoot + "/"), File(kRoot + "/b")}},
        {"other escapes", {Folder("/dav/spaces/s$1/%56arnholm/"), File(kRoot + "/a"), File(kRoot + "/b")}},
        {"without slash or collection mark", {File(kRoot + "/a"), File(kRoot), File(kRoot + "/b")}},
    };
    for (const auto& [name, entries] : cases) {
        SCOPED_TRACE(name);
        // The route is replaced and lines cleared each round, since both persist across
        // iterations.
        cloud.SetRoute(kRoot, Listing(entries));
        lines.clear();

        EXPECT_THAT(Drain(ListingOf(kRoot)), ::testing::ElementsAre(Item{"", "a"}, Item{"", "b"}));
        EXPECT_THAT(lines, ::testing::IsEmpty());
    }
}

TEST_F(RemoteListingTest, EntriesThatDoNotLieDirectlyInTheFolderAreSkippedWithALine) {
    // Deeper, beside the parent, behind a shared name prefix, up through plain or escaped dot
    // segments, behind an escaped slash, on another host, empty, and in another folder; each must
    // be skipped.
    const std::vector<std::string> elsewhere = {
        kRoot + "/S/tief.mul",
        "/dav/spaces/s%241/nachbar.mul",
        "/dav/spaces/s%241/Varnholm-alt/x.mul",
        kRoot + "/../oben.mul",
        kRoot + "/%2E%2E",
        kRoot + "/Maps%2Fx.mul",
        "https://fremd.example" + kRoot + "/fremd.mul",
        "",
        "/dav/spaces/s%241/Anders/",
    };
    std::vector<Entry> entries = {Folder(kRoot + "/"), File(kRoot + "/a")};
    for (const auto& href : elsewhere) {
        // A trailing slash makes the entry a folder, so the Anders folder shows that a skipped
        // folder is not followed either.
        entries.push_back(href.ends_with('/') ? Folder(href) : File(href));
    }
    cloud.SetRoute(kRoot, Listing(entries));

    EXPECT_THAT(Drain(ListingOf(kRoot)), ::testing::ElementsAre(Item{"", "a"}));

    std::vector<std::string> expected;
    for (const auto& href : elsewhere) {
        expected.push_back("Eintrag der Cloud liegt nicht im abgefragten Ordner und wird übersprungen: '" +
                           href + "'");
    }
    // One line per skipped href, in document order and quoting the href as the server wrote it.
    EXPECT_EQ(lines, expected);
    // Only the root is asked: none of the skipped folders is followed.
    EXPECT_THAT(PropfindPaths(), ::testing::ElementsAre(kRoot));
}

TEST_F(RemoteListingTest, AFolderTheServerRefusesGivesALineAndItsSiblingsGoOn) {
    // Kaputt comes first, so a refused folder must not stop the entries after it.
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/"), Folder(kRoot + "/Kaputt/"), File(kRoot + "/a"),
                                   Folder(kRoot + "/S/")}));
    cloud.SetRoute(kRoot + "/Kaputt/", ScriptedResponse::Text(500, "nein"));
    cloud.SetRoute(kRoot + "/S/", Listing({Folder(kRoot + "/S/"), File(kRoot + "/S/c")}));
    // Captures standard error, where the HTTP client writes its own line about the failed request.
    testkit::OutputCapture capture;

    const auto items = Drain(ListingOf(kRoot));

    // Capturing stops before the checks so that gtest's own output is not swallowed.
    capture.Stop();
    EXPECT_THAT(items, ::testing::ElementsAre(Item{"", "a"}, Item{"S", "c"}));
    EXPECT_EQ(capture.StandardError(),
              "Fehler bei der Anfrage '" + kRoot +
                  "/Kaputt/': 'PROPFIND WebDAV response - StatusCode: 500, Description: "
                  "Internal Server Error'\n");
    // The reporter gets one line naming the folder and the status, while standard error gets the
    // client's line.
    EXPECT_THAT(lines, ::testing::ElementsAre("Der Ordner der Cloud '" + kRoot +
                                              "/Kaputt/' konnte nicht gelesen werden und wird übersprungen: "
                                              "500 Internal Server Error"));
}

TEST_F(RemoteListingTest, TheListedFolderItselfUnreadableFailsTheListing) {
    // The redirect target is a valid listing, so the failure comes from refusing the redirect, not
    // from a missing route.
    cloud.SetRoute("/dav/woanders/", Listing({Folder("/dav/woanders/"), File("/dav/woanders/a")}));
    const std::vector<std::tuple<std::string, ScriptedResponse, std::string>> cases = {
        {"missing", ScriptedResponse::Text(404, ""), "404 Not Found"},
        {"redirected elsewhere", ScriptedResponse::Redirect(302, "/dav/woanders/"),
         "umgeleitet nach '" + cloud.Origin() + "/dav/woanders/'"},
    };
    for (const auto& [name, answer, why] : cases) {
        SCOPED_TRACE(name);
        cloud.SetRoute(kRoot, answer);
        testkit::OutputCapture capture;
        try {
            // Drain must throw ListingError; reaching the next line means no failure was raised.
            Drain(ListingOf(kRoot));
            ADD_FAILURE() << "no failure";
        } catch (const ListingError& error) {
            // The message names the asked path and the reason; for the redirect the reason quotes
            // the full target URL built from the fake's origin.
            EXPECT_EQ(std::string(error.what()),
                      "Der Ordner der Cloud '" + kRoot + "' konnte nicht gelesen werden: " + why);
        }
    }
}

TEST_F(RemoteListingTest, AListingBeyondItsLimitsFailsAndAsksNoFurther) {
    // Entries is 4, so a folder with four files passes and a fifth fails; depth is 2 folder levels
    // below the asked one.
    const ListingLimits limits{.depth = 2, .entries = 4};
    // A chain of folders with one file each: 2 entries per level.
    const auto chain = [&](int levels) {
        std::string path = "/dav/kette";
        // levels + 1 folders are made, each with its own entry and file f; every folder but the
        // last also lists its child k.
        for (int level = 0; level <= levels; ++level) {
            const std::string child = path + "/k";
            std::vector<Entry> entries = {Folder(path + "/"), File(path + "/f")};
            if (level < levels) {
                entries.push_back(Folder(child + "/"));
            }
            // The top folder is routed without a slash because the listing asks the given path as
            // written; deeper folders are asked with one.
            cloud.SetRoute(level == 0 ? path : path + "/", Listing(entries));
            path = child;
        }
    };
    const auto files = [&](int count) {
        std::vector<Entry> entries = {Folder("/dav/viele/")};
        for (int index = 0; index < count; ++index) {
            entries.push_back(File("/dav/viele/" + std::to_string(index)));
        }
        cloud.SetRoute("/dav/viele", Listing(entries));
    };

    // Four files stay within the limit of 4 entries and a fifth makes the listing fail.
    files(4);
    EXPECT_EQ(Drain(ListingOf("/dav/viele", limits)).size(), 4u);
    files(5);
    EXPECT_THROW(Drain(ListingOf("/dav/viele", limits)), ListingError);

    chain(1);
    EXPECT_NO_THROW(Drain(ListingOf("/dav/kette", {.depth = 2, .entries = 100})));
    // With 3 levels the third folder below the top would pass depth 2, so the listing fails naming
    // it.
    chain(3);
    try {
        Drain(ListingOf("/dav/kette", {.depth = 2, .entries = 100}));
        ADD_FAILURE() << "no failure";
    } catch (const ListingError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Die Ordner der Cloud sind tiefer als 2 Ebenen verschachtelt: '/dav/kette/k/k/k/'");
    }
    // The limit is checked before that folder is asked, so no request for it is ever sent.
    EXPECT_THAT(PropfindPaths(), ::testing::Not(::testing::Contains("/dav/kette/k/k/k/")));

    // The run's own listings hold a million entries; the depth is proven on a real chain by the run's
    // tests.
    EXPECT_EQ(ListingLimits{}.entries, 1'000'000u);
}

TEST_F(RemoteListingTest, DoesNotFollowAFolderOnAnotherServerOrInsideItself) {
    // The foreign-host folder must not be followed; S is written as a full URL on the fake's own
    // origin and is followed.
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/"), Folder("https://fremd.example/dav/x/"),
                                   File(kRoot + "/a"), Folder(cloud.Origin() + kRoot + "/S/")}));
    // S lists its parent and itself among its entries.
    cloud.SetRoute(kRoot + "/S/", Listing({Folder(kRoot + "/S/"), File(kRoot + "/S/c"), Folder(kRoot + "/"),
                                           Folder(kRoot + "/S")}));
    testkit::OutputCapture capture;

    // S lists its parent and itself without slash; neither is asked again nor yielded, so the walk
    // ends after S.
    const auto items = Drain(service.FetchWebDavCollection("", kRoot, true));

    capture.Stop();
    EXPECT_THAT(items, ::testing::ElementsAre(Item{"", "a"}, Item{"S", "c"}));
    EXPECT_THAT(PropfindPaths(), ::testing::ElementsAre(kRoot, kRoot + "/S/"));
    // The foreign folder is reported on standard error with its full URL.
    EXPECT_THAT(capture.StandardError(), ::testing::HasSubstr("https://fremd.example/dav/x/"));
}

TEST_F(RemoteListingTest, ATransportFailurePassesThrough) {
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/"), File(kRoot + "/a"), Folder(kRoot + "/S/")}));
    // The connection closes without any answer, unlike a 500 answer which is reported and skipped.
    cloud.SetRoute(kRoot + "/S/", ScriptedResponse::CloseWithoutAnswer());

    auto listing = service.FetchWebDavCollection("", kRoot, true);
    // The first Next yields a from the root; the second must enter S and lets the transport's
    // HttpError out.
    ASSERT_TRUE(listing.Next());
    EXPECT_THROW(listing.Next(), net::HttpError);
}

TEST_F(RemoteListingTest, ListingRequestsCarryTheCloudHeaders) {
    cloud.SetRoute(kRoot, Listing({Folder(kRoot + "/")}));

    Drain(service.FetchWebDavCollection("", kRoot, true));

    const auto requests = cloud.RequestsTo(kRoot);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().Header("OCS-APIREQUEST"), "true");
    // Depth 1 asks one level per request; deeper folders come from the walk's own later requests.
    EXPECT_EQ(requests.front().Header("Depth"), "1");
    // The request body lists the name, resource type and checksums properties in that order and
    // serialized form.
    EXPECT_THAT(requests.front().body, ::testing::HasSubstr("<oc:name /><D:resourcetype /><oc:checksums />"));
}

// A resource with one property in the ownCloud namespace, so ExtractDesiredChecksum and
// GetResourceName read it as the server would send it.
net::DavResource WithOwnCloudProperty(std::string href, std::string_view property, std::string value) {
    net::DavResource resource;
    resource.href = std::move(href);
    resource.properties.push_back(
        {{std::string(net::kOwnCloudNamespace), std::string(property)}, std::move(value)});
    return resource;
}

// A resource with only an href, so the name must come from the href's last segment.
net::DavResource WithHref(std::string href) {
    net::DavResource resource;
    resource.href = std::move(href);
    return resource;
}

struct NameCase {
    std::string name;
    net::DavResource resource;
    std::string expected;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const NameCase& nameCase, std::ostream* out) {
    *out << nameCase.name;
}

class ResourceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResourceNames, ComeFromTheNamePropertyOrTheDecodedLastSegment) {
    EXPECT_EQ(GetResourceName(GetParam().resource), GetParam().expected);
}

// The name property wins even when empty; otherwise the last non-empty href segment is
// percent-decoded, hex case mixed, bytes taken as UTF-8, and invalid escapes are kept as written.
INSTANTIATE_TEST_SUITE_P(
    Resources, ResourceNames,
    ::testing::Values(
        NameCase{"NameProperty", WithOwnCloudProperty("/dav/x/abc", kNameProperty, "Ärger.txt"), "Ärger.txt"},
        NameCase{"EmptyNameProperty", WithOwnCloudProperty("/dav/x/abc", kNameProperty, ""), ""},
        NameCase{"EscapedBlank", WithHref("/dav/x/My%20File.txt"), "My File.txt"},
        NameCase{"FolderWithSlashes", WithHref("/dav/x/Maps%20Extra//"), "Maps Extra"},
        NameCase{"FullUrlUtf8", WithHref("https://cloud.example/dav/x/b%C3%a4r.mul"), "bär.mul"},
        NameCase{"InvalidEscapeKept", WithHref("/dav/x/100%zz%2"), "100%zz%2"}),
    [](const auto& info) { return info.param.name; });

struct ChecksumCase {
    std::string name;
    std::string checksums;
    std::string expected;
};

void PrintTo(const ChecksumCase& checksumCase, std::ostream* out) {
    *out << checksumCase.name;
}

class ChecksumExtraction : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumExtraction, TakesTheSha1OfOneTaggedLine) {
    const auto resource = WithOwnCloudProperty("/dav/x/art.mul", kChecksumsProperty, GetParam().checksums);
    EXPECT_EQ(ExtractDesiredChecksum(resource), GetParam().expected);
}

// The start tag carries its own namespace declaration, as a checksum element serialized on its own
// does.
const std::string kStartTag = R"(<oc:checksum xmlns:oc="http://owncloud.org/ns">)";
const std::string kEndTag = "</oc:checksum>";

// The table pins the rules: the kind is matched in any case, the digest is kept as written and
// ends at the first non-hex character, the last SHA1 entry wins, a leading line feed or blank
// after the colon gives nothing, one trailing line feed is allowed but not two.
INSTANTIATE_TEST_SUITE_P(
    Values, ChecksumExtraction,
    ::testing::Values(
        ChecksumCase{"UpperCaseDigestKeptAsWritten", kStartTag + "SHA1:ABCDEF0123 MD5:xyz" + kEndTag,
                     "ABCDEF0123"},
        ChecksumCase{"NoTags", "SHA1:ABCDEF0123 MD5:xyz", ""},
        ChecksumCase{"LineFeedBeforeSha1", kStartTag + "\nSHA1:ABCDEF0123" + kEndTag, ""},
        ChecksumCase{"NoSha1Entry", kStartTag + "MD5:d41d8cd9 ADLER32:00000001" + kEndTag, ""},
        ChecksumCase{"Sha1AfterOtherKinds", kStartTag + "MD5:xyz ADLER32:1 SHA1:0a1b" + kEndTag, "0a1b"},
        ChecksumCase{"LowerCaseKind", kStartTag + "sha1:abc" + kEndTag, "abc"},
        ChecksumCase{"DigestEndsAtTheFirstNonHexCharacter", kStartTag + "SHA1:12abXYZ" + kEndTag, "12ab"},
        ChecksumCase{"NoDigestAfterTheKind", kStartTag + "SHA1: 12ab" + kEndTag, ""},
        ChecksumCase{"LastOfTwoSha1Entries", kStartTag + "SHA1:aaa SHA1:bbb" + kEndTag, "bbb"},
        ChecksumCase{"OneFinalLineFeed", kStartTag + "SHA1:abc" + kEndTag + "\n", "abc"},
        ChecksumCase{"TwoFinalLineFeeds", kStartTag + "SHA1:abc" + kEndTag + "\n\n", ""},
        ChecksumCase{"LineFeedInsideTheStartTag",
                     "<oc:checksum\n xmlns:oc=\"http://owncloud.org/ns\">SHA1:abc" + kEndTag, "abc"},
        ChecksumCase{"TwoChecksumElementsOnOneLine",
                     kStartTag + "MD5:1" + kEndTag + kStartTag + "SHA1:fe" + kEndTag, "fe"},
        ChecksumCase{"Empty", "", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ChecksumOfListedFile, IsReadFromTheServersAnswerAndTheFileNameNeverPassesForIt) {
    // The first response carries a checksum element; the second has only an href whose decoded
    // segment reads like a tagged SHA1 line.
    const auto resources = net::ParseMultistatus(
        R"(<d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns"><d:response><d:href>/dav/x/art.mul</d:href>)"
        R"(<d:propstat><d:prop><oc:checksums><oc:checksum>SHA1:9f86d081 MD5:abc</oc:checksum></oc:checksums>)"
        R"(</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)"
        R"(<d:response><d:href>/dav/x/%3Ca%3ESHA1:abc%3C%2Fa%3E</d:href></d:response></d:multistatus>)");
    ASSERT_EQ(resources.size(), 2U);

    EXPECT_EQ(ExtractDesiredChecksum(resources[0]), "9f86d081");
    // GetCheckSum of the entry without checksums yields that decoded segment, while
    // ExtractDesiredChecksum of an href-only entry yields empty, so a file name never becomes a
    // checksum.
    EXPECT_EQ(GetCheckSum(resources[1]), "<a>SHA1:abc</a>");
    EXPECT_EQ(ExtractDesiredChecksum(WithHref("/dav/x/art.mul")), "");
}

TEST(ChecksumOfListedFile, AnEntryWithoutAddressAndChecksumsFailsWithTheCauseNested) {
    try {
        // An entry with neither href nor checksums must throw rather than return empty.
        ExtractDesiredChecksum(net::DavResource{});
        FAIL() << "no failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unable to extract the checksum from the WebDav response");
        // The cause is nested inside the runtime_error, so rethrow_if_nested surfaces it as
        // OutsideWorldError.
        EXPECT_THROW(std::rethrow_if_nested(error), OutsideWorldError);
    }
}

// The local side of the comparison: lowercase, so a server's uppercase checksum is compared without
// regard to case by the update run; an empty file has the SHA-1 of no bytes.
TEST(CalculateFileChecksumTest, IsTheLowercaseSha1OfTheFileAndCountsWhatItRead) {
    const testkit::TempFolder folder;
    // The empty content covers the zero-byte file; each case rewrites the same file.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& [content, sha1] : cases) {
        folder.WriteFile("datei", content);
        std::uint64_t bytesRead = 0;
        EXPECT_EQ(CalculateFileChecksum(folder.Path() / "datei", bytesRead), sha1) << '"' << content << '"';
        // bytesRead is an output parameter set to the bytes hashed, zero for the empty file.
        EXPECT_EQ(bytesRead, content.size());
    }
}

} // namespace
} // namespace launcher::sync
