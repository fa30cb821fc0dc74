// How the transport reads response heads that servers really send, well-formed or not: status lines,
// folded header lines, heads of redirects and interim answers. The server writes the bytes exactly as
// the test gives them.

#include "NetTestSupport.h"
#include "net/HttpClient.h"
#include "testkit/HttpsTestServer.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>

namespace launcher::net {
namespace {

using ::testing::ElementsAreArray;
using testing::TestCaTransport;
using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

// The parts of a response the client is expected to report. ExpectRead compares them field by
// field, and the headers are compared in order with ElementsAreArray, so any extra, missing or
// reordered header line fails a case.
struct ExpectedHead {
    std::string httpVersion;
    int statusCode;
    std::string reasonPhrase;
    HttpHeaders headers;
    std::string body;
};

// One raw answer that the server writes verbatim. finalAnswer is served only when the request path
// is "/final", which happens only after a redirect in answer points there; cases without a
// redirect leave it empty.
struct HeadCase {
    std::string name;
    std::string answer;                   // to the first request
    std::string finalAnswer;              // to "/final", where the first answer may redirect
    std::optional<ExpectedHead> expected; // none: the answer is refused with HttpTransportError
};

// A libcurl built without HTTP/2 (the Windows build has no nghttp2) knows no version 2 and refuses a head
// that names it.
bool CurlKnowsHttp2() {
    // This tests the feature bit of the libcurl loaded at run time, not of the headers compiled
    // against. The HTTP/2 case uses it to choose between an expected head and a refusal.
    return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0;
}

// Every case requests "/first". A returned response must match expected, and a thrown
// HttpTransportError passes only when expected is empty; any other exception escapes and fails the
// test.
void ExpectRead(HttpClient& client, const HeadCase& testCase) {
    try {
        const HttpResponse response = client.Get("/first");
        // ASSERT_TRUE returns from ExpectRead on failure, so the dereferences of expected below
        // run only when it holds. The message shows how a head meant to be refused was read.
        ASSERT_TRUE(testCase.expected)
            << testCase.name << ": read as " << response.statusCode << " '" << response.reasonPhrase << "'";
        EXPECT_EQ(response.httpVersion, testCase.expected->httpVersion) << testCase.name;
        EXPECT_EQ(response.statusCode, testCase.expected->statusCode) << testCase.name;
        EXPECT_EQ(response.reasonPhrase, testCase.expected->reasonPhrase) << testCase.name;
        // Headers of the interim 100 head, of the redirect head and of the chunked trailer must
        // not show up here; only the final head's lines count.
        EXPECT_THAT(response.headers, ElementsAreArray(testCase.expected->headers)) << testCase.name;
        EXPECT_EQ(response.body, testCase.expected->body) << testCase.name;
    } catch (const HttpTransportError& error) {
        // The error text is printed so a wrongly refused case shows the reason the transport gave.
        EXPECT_FALSE(testCase.expected) << testCase.name << ": refused with " << error.what();
    }
}

// Each case is one raw answer, either read into an ExpectedHead or refused. Without a reason
// phrase, the HTTP/2 line is reported with "OK". A later line that starts with "HTTP/" is read as
// a header named by the text before its colon, not as a new status line.
TEST(HttpResponseHead, ReadsTheStatusLineOfEachHeadAndRefusesMalformedOnes) {
    const std::vector<HeadCase> cases = {
        {"status code with many digits", "HTTP/1.1 4999999999 X\r\nContent-Length: 0\r\n\r\n", "",
         std::nullopt},
        {"status code with two digits", "HTTP/1.1 20 X\r\nContent-Length: 0\r\n\r\n", "", std::nullopt},
        {"status line that is only the protocol", "HTTP/\r\nContent-Length: 0\r\n\r\n", "", std::nullopt},
        {"status code run into the reason", "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n", "", std::nullopt},
        {"status code followed by a control character", "HTTP/1.1 200\x01OK\r\nContent-Length: 0\r\n\r\n", "",
         std::nullopt},
        {"several blanks and a tab around the status code",
         "HTTP/1.1  200\t Passt\r\nContent-Length: 0\r\n\r\n", "",
         ExpectedHead{"1.1", 200, "Passt", {{"Content-Length", "0"}}, ""}},
        {"HTTP/2 style without reason", "HTTP/2 200\r\nContent-Length: 2\r\n\r\nok", "",
         CurlKnowsHttp2() ? std::optional(ExpectedHead{"2", 200, "OK", {{"Content-Length", "2"}}, "ok"})
                          : std::nullopt},
        {"reason with blanks", "HTTP/1.1 404 Gibt es hier nicht\r\nContent-Length: 0\r\n\r\n", "",
         ExpectedHead{"1.1", 404, "Gibt es hier nicht", {{"Content-Length", "0"}}, ""}},
        {"HTTP/ at the start of a later header line",
         "HTTP/1.1 404 Not Found\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 0\r\n\r\n", "",
         ExpectedHead{"1.1", 404, "Not Found", {{"HTTP/1.1 200 OK", "x"}, {"Content-Length", "0"}}, ""}},
        {"interim answer before the final head",
         "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 4\r\n\r\nmade",
         "", ExpectedHead{"1.1", 201, "Created", {{"Content-Length", "4"}}, "made"}},
        {"trailer after a chunked body, which starts no head",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\nX-Trailer: t\r\n\r\n", "",
         ExpectedHead{"1.1", 200, "OK", {{"Transfer-Encoding", "chunked"}}, "body"}},
        {"redirect head followed by the final head",
         "HTTP/1.1 302 Found\r\nLocation: /final\r\nX-Redirect: yes\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 200 Angekommen\r\nX-Final: yes\r\nContent-Length: 4\r\n\r\ndone",
         ExpectedHead{"1.1", 200, "Angekommen", {{"X-Final", "yes"}, {"Content-Length", "4"}}, "done"}},
    };
    // One server and one client serve all cases in turn, so each case runs after the earlier ones
    // on the same client, and a refused answer must leave it usable for the next.
    HttpsTestServer server;
    HttpClient client(TestCaTransport(), server.Origin());
    for (const HeadCase& testCase : cases) {
        // The handler captures testCase by reference; this is valid because ExpectRead finishes
        // before the loop moves on and the handler is replaced. "/final" gets finalAnswer, and any
        // other path, "/first" included, gets answer.
        server.SetHandler([&](const ReceivedRequest& request) {
            return ScriptedResponse::Raw(request.Path() == "/final" ? testCase.finalAnswer : testCase.answer);
        });

        ExpectRead(client, testCase);
    }
}

// A line beginning with blanks or a tab continues the header before it and is joined with a single
// blank. In the first case "first", "   second" and "\tthird " become "first second third", with
// the trailing blank dropped. An empty value followed by a continuation takes only the continued
// text, with no leading blank.
TEST(HttpResponseHead, JoinsFoldedHeaderLinesWithOneBlank) {
    const std::vector<HeadCase> cases = {
        {"continued with blanks and a tab",
         "HTTP/1.1 200 OK\r\nX-Folded: first\r\n   second\r\n\tthird \r\nContent-Length: 0\r\n\r\n", "",
         ExpectedHead{"1.1", 200, "OK", {{"X-Folded", "first second third"}, {"Content-Length", "0"}}, ""}},
        {"a value that starts on the next line",
         "HTTP/1.1 200 OK\r\nX-Empty:\r\n value\r\nContent-Length: 0\r\n\r\n", "",
         ExpectedHead{"1.1", 200, "OK", {{"X-Empty", "value"}, {"Content-Length", "0"}}, ""}},
    };
    HttpsTestServer server;
    HttpClient client(TestCaTransport(), server.Origin());
    for (const HeadCase& testCase : cases) {
        // The path is ignored because neither case redirects.
        server.SetHandler([&](const ReceivedRequest&) { return ScriptedResponse::Raw(testCase.answer); });

        ExpectRead(client, testCase);
    }
}

// A transfer must keep nothing of the answer before it: a folded first header line after a plain answer
// is where libcurl before 8.1.0 reads freed memory when the easy handle is reused.
TEST(HttpResponseHead, AFoldedFirstHeaderLineAfterAPlainAnswerIsRefusedCleanly) {
    // "/plain" gets an ordinary head; every other path gets a head whose first header line starts
    // with a tab and so has no earlier line to continue.
    HttpsTestServer server([](const ReceivedRequest& request) {
        if (request.Path() == "/plain") {
            return ScriptedResponse::Raw("HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
        }
        return ScriptedResponse::Raw("HTTP/1.1 200 OK\r\n\tA: b\r\n\r\nsecond");
    });
    HttpClient client(TestCaTransport(), server.Origin());

    // The plain answer must come first, so that the folded head follows a finished transfer that
    // read a header.
    const HttpResponse plain = client.Get("/plain");
    EXPECT_THAT(plain.headers, ElementsAreArray(HttpHeaders{{"A", "b"}}));

    // The folded first line has to come back as HttpTransportError, not as a response or a crash.
    EXPECT_THROW(client.Get("/folded"), HttpTransportError);
    EXPECT_EQ(client.Get("/plain").statusCode, 200); // the transport is still usable
}

} // namespace
} // namespace launcher::net
