/*
 * Tests WebDavClient as it sends PROPFIND and GET requests through an HttpClient to a local HTTPS
 * test server and reads the answers back. The fixture's server answers every PROPFIND with a 207
 * multistatus that names the requested path as a collection, and answers any other method with a
 * text body that names the path. Single tests replace that behaviour through SetHandler. The
 * checks read what the server recorded through Requests(), together with the result WebDavClient
 * returns. They cover the request shape, redirects, how hrefs keep their escapes, refusal of other
 * origins, PathOnServer and concurrent use.
 */
#include "net/WebDavClient.h"

#include "NetTestSupport.h"

#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::net {
namespace {

using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

// The seven properties a listing of the launcher asks for.
std::vector<XmlName> ListingPropertySet() {
    // The namespace constants are turned into std::string to build the XmlName pairs. The order of
    // the seven pairs is the order of the elements in kExpectedPropfindBody, so the two must
    // change together.
    const std::string dav(kDavNamespace);
    const std::string ownCloud(kOwnCloudNamespace);
    return {{dav, "getlastmodified"}, {dav, "getetag"},      {dav, "getcontenttype"}, {dav, "displayname"},
            {ownCloud, "name"},       {dav, "resourcetype"}, {ownCloud, "checksums"}};
}

// The exact body expected for ListingPropertySet. DAV properties take the D prefix and ownCloud
// ones take oc, whose namespace is declared on D:prop, and the elements appear in the set's order.
constexpr std::string_view kExpectedPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop xmlns:oc=\"http://owncloud.org/ns\">"
    "<D:getlastmodified /><D:getetag /><D:getcontenttype /><D:displayname /><oc:name /><D:resourcetype />"
    "<oc:checksums /></D:prop></D:propfind>";

// A one-response multistatus that marks the given href as a collection. Handlers pass the path
// they were asked for, so the listed href shows which folder the server actually answered for.
std::string SmallMultistatus(const std::string& collectionHref) {
    return R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>)" + collectionHref +
           R"(</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";
}

// Each test gets a fresh server, client and WebDavClient. Declaration order matters: server must
// exist before client takes its Origin(), and client before webDav is built from it.
class WebDavClientTest : public ::testing::Test {
protected:
    // Default handler. It echoes the request path in the multistatus or in the file text, so tests
    // can tell which target was reached.
    HttpsTestServer server{[](const ReceivedRequest& request) {
        if (request.method == "PROPFIND") {
            return ScriptedResponse::Text(207, SmallMultistatus(request.Path()),
                                          "application/xml; charset=utf-8");
        }
        return ScriptedResponse::Text(200, "Inhalt von " + request.Path(), "application/octet-stream");
    }};
    HttpClient client{testing::TestCaTransport(), server.Origin()};
    WebDavClient webDav{client};
};

// Default headers set on the HttpClient must also appear on the PROPFIND, next to the headers
// WebDavClient adds itself.
TEST_F(WebDavClientTest, PropfindSendsDepthOneTheNamedPropertiesAndTheClientsDefaultHeaders) {
    client.SetDefaultHeader("OCS-APIREQUEST", "true");
    client.SetDefaultHeader("Authorization", "Bearer token-123");

    // The folder is given without a trailing slash, and the request goes out exactly as given.
    const auto result = webDav.Propfind("/dav/spaces/abc/Varnholm", ListingPropertySet());

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& request = requests.front();
    EXPECT_EQ(request.method, "PROPFIND");
    EXPECT_EQ(request.target, "/dav/spaces/abc/Varnholm");
    EXPECT_EQ(request.Header("Depth"), "1");
    EXPECT_EQ(request.Header("Content-Type"), "application/xml; charset=utf-8");
    EXPECT_EQ(request.Header("OCS-APIREQUEST"), "true");
    EXPECT_EQ(request.Header("Authorization"), "Bearer token-123");
    EXPECT_EQ(request.body, kExpectedPropfindBody);

    EXPECT_EQ(result.statusCode, 207);
    // The reason phrase comes from the server's status line. requestUri is the absolute address:
    // origin plus path.
    EXPECT_EQ(result.reasonPhrase, "Multi-Status");
    EXPECT_EQ(result.requestUri, server.Origin() + "/dav/spaces/abc/Varnholm");
    ASSERT_EQ(result.resources.size(), 1U);
    // The server wrote the href without a slash, yet the collection comes back with one, so
    // collection hrefs in the result end in '/'.
    EXPECT_EQ(result.resources.front().href, "/dav/spaces/abc/Varnholm/");
    EXPECT_TRUE(result.resources.front().isCollection);
}

// The body is shaped like a multistatus, but with status 500 no resources are taken from it.
TEST_F(WebDavClientTest, PropfindRefusedByTheServerGivesStatusAndReasonWithoutResources) {
    server.SetHandler([](const ReceivedRequest&) {
        auto response = ScriptedResponse::Text(
            500,
            R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/x</d:href></d:response></d:multistatus>)");
        // A non-standard phrase shows the reason is passed on from the status line rather than
        // derived from the code.
        response.reasonPhrase = "Kaputt";
        return response;
    });

    const auto result = webDav.Propfind("/dav/x/", ListingPropertySet());

    EXPECT_EQ(result.statusCode, 500);
    EXPECT_EQ(result.reasonPhrase, "Kaputt");
    EXPECT_FALSE(result.IsSuccessStatusCode());
    EXPECT_TRUE(result.resources.empty());
}

// One redirect scenario. Each case sets exactly one of listedFolder and redirectedTo.
struct FolderRedirectCase {
    std::string name;
    std::string location;  // of the answer to the folder address without its slash
    bool transportFollows; // whether the HTTP client follows redirects itself
    // Either the folder whose listing is taken, or the address the request was sent to instead.
    std::optional<std::string> listedFolder;
    std::optional<std::string> redirectedTo;
};

TEST_F(WebDavClientTest, PropfindFollowsOnlyTheRedirectToTheSlashFormAndSendsTheWholeRequestThere) {
    // The folder carries a %24 escape, so the cases can test a Location that names the same place
    // with different escaping.
    const std::string folder = "/dav/spaces/s%241/Varnholm";
    HttpsTestServer otherServer{[](const ReceivedRequest& request) {
        return ScriptedResponse::Text(207, SmallMultistatus(request.Path()),
                                      "application/xml; charset=utf-8");
    }};
    // Like Apache's mod_dav: 301 with an HTML page for the folder without its slash; a PROPFIND without a
    // body is one for all properties, which the test marks by the folder it names.
    server.SetHandler([&](const ReceivedRequest& request) {
        // Only the slash-less folder is redirected. Its Location comes from the X-Location header
        // that each case's client sends, so one handler serves every case.
        if (request.Path() == folder) {
            ScriptedResponse moved =
                ScriptedResponse::Text(301, "<html>Moved Permanently</html>", "text/html");
            moved.headers.emplace_back("Location", request.Header("X-Location"));
            return moved;
        }
        // A request with an empty body gets a fixed marker href instead of its path. If the marker
        // ever appeared, the property request had been lost on the way.
        const std::string listed = request.body.empty() ? "/alle-eigenschaften/" : request.Path();
        return ScriptedResponse::Text(207, SmallMultistatus(listed), "application/xml; charset=utf-8");
    });
    const std::vector<FolderRedirectCase> cases = {
        {"slash form as a path", folder + "/", true, folder + "/", std::nullopt},
        {"slash form as a full URL", server.Origin() + folder + "/", true, folder + "/", std::nullopt},
        {"slash form, transport not following", folder + "/", false, folder + "/", std::nullopt},
        {"slash form with other escapes", "/dav/spaces/s$1/Varnholm/", true, "/dav/spaces/s$1/Varnholm/",
         std::nullopt},
        {"another folder", "/dav/spaces/s%241/Anders/", true, std::nullopt,
         server.Origin() + "/dav/spaces/s%241/Anders/"},
        {"another folder, transport not following", "/dav/spaces/s%241/Anders/", false, std::nullopt,
         server.Origin() + "/dav/spaces/s%241/Anders/"},
        {"slash form on another server", otherServer.Origin() + folder + "/", true, std::nullopt,
         otherServer.Origin() + folder + "/"},
    };
    // Every case builds its own client, so transport options and the X-Location header do not leak
    // between cases.
    for (const auto& [name, location, transportFollows, listedFolder, redirectedTo] : cases) {
        SCOPED_TRACE(name);
        TransportOptions options = testing::TrustingTestCa();
        options.followRedirects = transportFollows;
        HttpClient redirected(MakeCurlTransport(options), server.Origin());
        redirected.SetDefaultHeader("X-Location", location);
        // Requests from earlier cases stay on the server, so this case's requests start after
        // index before.
        const std::size_t before = server.RequestCount();

        // Slash-form case worked through: the Propfind goes to folder, gets a 301 to folder + "/",
        // and result.resources[0].href equals folder + "/". The same holds when the transport does
        // not follow redirects.
        const auto result = WebDavClient(redirected).Propfind(folder, ListingPropertySet());

        // redirectedTo holds the absolute Location of a redirect that was not taken, even when
        // Location was given as a bare path.
        EXPECT_EQ(result.redirectedTo, redirectedTo);
        EXPECT_EQ(result.IsListing(), listedFolder.has_value());
        const auto requests = server.Requests();
        if (listedFolder) {
            ASSERT_EQ(result.resources.size(), 1U);
            EXPECT_EQ(result.resources.front().href, *listedFolder);
            // The last request reached the slash form with the full body and Depth 1. The whole
            // PROPFIND is sent again there, not reduced to an empty-bodied request.
            EXPECT_EQ(requests.back().Path(), *listedFolder);
            EXPECT_EQ(requests.back().body, kExpectedPropfindBody);
            EXPECT_EQ(requests.back().Header("Depth"), "1");
        } else {
            EXPECT_TRUE(result.resources.empty());
            // This skips the first request, which carries the property body. Any further request
            // in a refused case, such as one made by a transport that follows redirects, must
            // carry no body.
            for (std::size_t index = before + 1; index < requests.size(); ++index) {
                EXPECT_EQ(requests[index].body, "") << "asked again at " << requests[index].target;
            }
        }
    }
    // The other server may be contacted by a following transport, but never with the property
    // request.
    for (const auto& request : otherServer.Requests()) {
        EXPECT_EQ(request.body, "") << "asked again at the other server";
    }
}

// Gathers the streamed body chunks in order into one string.
class CollectingConsumer : public HttpBodyConsumer {
public:
    void OnBodyChunk(std::span<const char> chunk) override { body.append(chunk.data(), chunk.size()); }
    std::string body;
};

TEST_F(WebDavClientTest, GetFileStreamsTheBodyWithTranslateF) {
    client.SetDefaultHeader("OCS-APIREQUEST", "true");
    CollectingConsumer consumer;

    const auto head = webDav.GetFile("/dav/spaces/abc/Varnholm/art.mul", consumer);

    EXPECT_EQ(head.statusCode, 200);
    // The body went to the consumer, so the returned head carries none.
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(consumer.body, "Inhalt von /dav/spaces/abc/Varnholm/art.mul");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests.front().method, "GET");
    // Translate: f is sent on GET, and the client's default headers still apply.
    EXPECT_EQ(requests.front().Header("Translate"), "f");
    EXPECT_EQ(requests.front().Header("OCS-APIREQUEST"), "true");
}

TEST_F(WebDavClientTest, GetFileReturnsARefusalLikeAnyAnswer) {
    server.SetHandler([](const ReceivedRequest&) { return ScriptedResponse::Text(404, "weg"); });
    CollectingConsumer consumer;

    // A 404 comes back as an ordinary result; nothing is thrown.
    EXPECT_EQ(webDav.GetFile("/dav/missing", consumer).statusCode, 404);
}

struct TargetCase {
    std::string name;
    // Only the first "{origin}" is replaced, by WithOrigin below.
    std::string href; // "{origin}" stands for the test server's origin
    std::string expectedTarget;
};

class WebDavTargets : public WebDavClientTest, public ::testing::WithParamInterface<TargetCase> {};

std::string WithOrigin(std::string text, const std::string& origin) {
    if (const auto at = text.find("{origin}"); at != std::string::npos) {
        text.replace(at, 8, origin);
    }
    return text;
}

// Both methods send the href's escapes unchanged. Lower-case %2f is neither upper-cased nor
// decoded to '/', and a full URL of the same origin is cut down to its path.
TEST_P(WebDavTargets, KeepPercentEscapesAsTheServerWroteThem) {
    const std::string href = WithOrigin(GetParam().href, server.Origin());
    CollectingConsumer consumer;

    webDav.Propfind(href, ListingPropertySet());
    webDav.GetFile(href, consumer);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].target, GetParam().expectedTarget);
    EXPECT_EQ(requests[1].target, GetParam().expectedTarget);
}

INSTANTIATE_TEST_SUITE_P(
    Hrefs, WebDavTargets,
    ::testing::Values(TargetCase{"LowerCaseEscapes", "/dav/spaces/a%24b/Maps%2fExtra/My%20File.txt",
                                 "/dav/spaces/a%24b/Maps%2fExtra/My%20File.txt"},
                      TargetCase{"UpperCaseEscapes", "/dav/Maps%2FExtra/%C3%84rger%2B.txt",
                                 "/dav/Maps%2FExtra/%C3%84rger%2B.txt"},
                      TargetCase{"FullUrlOfTheSameOrigin", "{origin}/dav/spaces/x/Sub%2fDir/",
                                 "/dav/spaces/x/Sub%2fDir/"}),
    [](const auto& info) { return info.param.name; });

TEST_F(WebDavClientTest, RefusesAddressesOfAnotherOriginWithoutSendingAnything) {
    // Same host and scheme on the next port, which counts as a different origin.
    const std::string otherPort = "https://127.0.0.1:" + std::to_string(server.Port() + 1) + "/dav/x";
    for (const std::string& href :
         {std::string("https://cloud.example/dav/x"), std::string("//cloud.example/dav/x"),
          std::string("http://127.0.0.1:") + std::to_string(server.Port()) + "/dav/x", otherPort}) {
        SCOPED_TRACE(href);
        CollectingConsumer consumer;
        EXPECT_FALSE(webDav.IsOnOwnOrigin(href));
        EXPECT_THROW(webDav.Propfind(href, ListingPropertySet()), HttpTransportError);
        EXPECT_THROW(webDav.GetFile(href, consumer), HttpTransportError);
    }
    // No attempt reached the server, so the refusal happens before sending.
    EXPECT_TRUE(server.Requests().empty());
}

// The path a listed address names is what the request to it would ask for, decoded; a plain rooted path
// is taken without resolving it, and must give the same as resolving would.
TEST(WebDavPathOnServer, IsThePathTheRequestWouldAskForDecoded) {
    struct Case {
        std::string href;
        std::optional<std::string> path;
    };
    const std::string origin = "https://127.0.0.1:8443";
    // Worked cases: the trailing slash is dropped and escapes are decoded, %2f included. "/" gives
    // an empty path, dot segments are resolved, and query and fragment are cut off. "a..b" and
    // ".c" are ordinary names. Relative hrefs resolve against the base folder. A foreign origin,
    // an unescaped space or an empty href gives nullopt.
    const std::vector<Case> cases{
        {"/dav/spaces/x/Maps/", "/dav/spaces/x/Maps"},
        {"/dav/spaces/x/Sub%2fDir/%C3%84rger%20Datei.txt", "/dav/spaces/x/Sub/Dir/Ärger Datei.txt"},
        {"/", ""},
        {"/dav/spaces/x/a/../b/./c", "/dav/spaces/x/b/c"},
        {"/dav/spaces/x/..", "/dav/spaces"},
        {"/dav/spaces/x/a?b=1", "/dav/spaces/x/a"},
        {"/dav/spaces/x/a#oben", "/dav/spaces/x/a"},
        {"/dav/spaces/x/a..b/.c", "/dav/spaces/x/a..b/.c"},
        {"Maps/Extra", "/dav/spaces/x/Maps/Extra"},
        {"../y/", "/dav/spaces/y"},
        {origin + "/dav/spaces/x/Maps", "/dav/spaces/x/Maps"},
        {"https://cloud.example/dav/spaces/x/Maps", std::nullopt},
        {"//cloud.example/dav/spaces/x/Maps", std::nullopt},
        {"/dav/spaces/x/mit Leerzeichen", std::nullopt},
        {"", std::nullopt},
    };
    // The base ends in '/', so "Maps/Extra" resolves inside x and "../y/" resolves to its sibling
    // y.
    HttpClient client{testing::TestCaTransport(), origin + "/dav/spaces/x/"};
    const WebDavClient webDav{client};
    for (const auto& [href, path] : cases) {
        SCOPED_TRACE(href);
        EXPECT_EQ(webDav.PathOnServer(href), path);
    }

    // Without a base address only a full address names a place on a server.
    HttpClient withoutBase{testing::TestCaTransport()};
    const WebDavClient bare{withoutBase};
    // Without a base, a rooted path has no origin to belong to, so it gives nullopt.
    EXPECT_EQ(bare.PathOnServer("/dav/spaces/x/Maps"), std::nullopt);
    EXPECT_EQ(bare.PathOnServer(origin + "/dav/spaces/x/Maps/"), "/dav/spaces/x/Maps");
}

// Eight threads share one WebDavClient at the same time, and each must get the listing of its own
// folder back.
TEST_F(WebDavClientTest, ServesManyThreadsAtOnce) {
    std::vector<std::future<std::string>> listings;
    for (int index = 0; index < 8; ++index) {
        listings.push_back(std::async(std::launch::async, [this, index] {
            const auto result = webDav.Propfind("/dav/folder" + std::to_string(index), ListingPropertySet());
            // A missing resource turns into an empty string, so a failure shows as a mismatch
            // instead of an out-of-range access.
            return result.resources.empty() ? std::string() : result.resources.front().href;
        }));
    }
    for (int index = 0; index < 8; ++index) {
        EXPECT_EQ(listings[index].get(), "/dav/folder" + std::to_string(index) + "/");
    }
}

} // namespace
} // namespace launcher::net
