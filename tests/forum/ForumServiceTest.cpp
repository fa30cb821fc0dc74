/*
 * Tests how ForumService turns the forum's answer into the launcher's news text. Each test starts
 * an HTTPS test server with a scripted answer and points the service's BuildSettings at it. It
 * then checks what FetchLatestUpdateAsHTML returns: the first post's html_body, the no-updates
 * text, or a failure text starting with kForumFailurePrefix and naming the kind of failure.
 * Further tests check the request target, a refused connection and a stop requested before the
 * fetch.
 */
#include "forum/ForumService.h"

#include "testkit/HttpsTestServer.h"
#include "testkit/OutputCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace launcher::forum {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ScriptedResponse;

// These are held as std::string so the cases below can join them with + into expected texts.
const std::string kNoUpdates(kNoUpdatesText);
const std::string kFailure(kForumFailurePrefix);

const std::string kPost = R"({"mess_id": 17, "titel": "Patch 4.2", "subtitel": "Update", "sender": "Alrik",
    "slug": "patch-4-2", "written_at": "2024-05-01 10:00:00", "foren_id": 1, "body": "Neu: Boote",
    "html_body": "<p>Neu: <b>Boote</b></p>"})";
const std::string kPostHtml = "<p>Neu: <b>Boote</b></p>";

// The test server's CA bundle lets the service's TLS check accept the test certificate.
BuildSettings WebsiteAt(const std::string& origin) {
    BuildSettings settings;
    settings.websiteBaseAddress = origin;
    settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
    return settings;
}

using testkit::ClosedPort;

// The OutputCapture lives only for the duration of the fetch call.
std::string Fetch(ForumService& service) {
    testkit::OutputCapture quiet;
    return service.FetchLatestUpdateAsHTML();
}

struct ForumAnswerCase {
    std::string name;
    int status = 200;
    std::string body;
    std::string expectedResult; // the whole result; for a failure only its start
    // When this is true, only the start of the result is compared, because failure texts go on
    // with detail from the reader.
    bool failure = false;
};

class ForumAnswerTest : public ::testing::TestWithParam<ForumAnswerCase> {};

TEST_P(ForumAnswerTest, TurnsTheFirstPostIntoTheNews) {
    const auto& answer = GetParam();
    testkit::HttpsTestServer website(
        [&](const testkit::ReceivedRequest&) { return ScriptedResponse::Json(answer.status, answer.body); });
    ForumService service(WebsiteAt(website.Origin()));

    const std::string result = Fetch(service);

    if (answer.failure) {
        EXPECT_THAT(result, StartsWith(answer.expectedResult));
    } else {
        EXPECT_EQ(result, answer.expectedResult);
    }
}

// Builds a minimal post without html_body. Overrides are appended before the closing brace, so
// they must begin with a comma: Post(R"(, "html_body": null)") gives a post whose html_body is
// null.
std::string Post(const std::string& memberOverrides) {
    return R"({"mess_id": 17, "titel": "Patch", "written_at": "2024-05-01 10:00:00", "foren_id": 1)" +
           memberOverrides + "}";
}

// Only the first element of the array is read. A null or absent html_body, or a null element,
// gives the no-updates text, but an empty html_body is passed on as empty. Member names match
// regardless of letter case, unknown members are ignored, and what follows the first post is not
// checked, even when it is not valid JSON. The status is not judged: a 503 with an array is still
// read, while a 502 with HTML fails as invalid JSON. A wrong type, an ISO time, an id beyond
// int32, a cut-off body or nesting 100 levels deep each give a failure text.
INSTANTIATE_TEST_SUITE_P(
    Answers, ForumAnswerTest,
    ::testing::Values(
        ForumAnswerCase{"OnePost", 200, "[" + kPost + "]", kPostHtml},
        ForumAnswerCase{"EmptyArray", 200, "[]", kNoUpdates},
        ForumAnswerCase{"HtmlBodyNull", 200, "[" + Post(R"(, "html_body": null)") + "]", kNoUpdates},
        ForumAnswerCase{"HtmlBodyAbsent", 200, "[" + Post("") + "]", kNoUpdates},
        ForumAnswerCase{"HtmlBodyEmptyIsPassedOn", 200, "[" + Post(R"(, "html_body": "")") + "]", ""},
        ForumAnswerCase{"FirstElementNull", 200, "[null]", kNoUpdates},
        ForumAnswerCase{
            "MemberNamesInCapitals", 200,
            R"([{"MESS_ID": 3, "Written_At": "2024-05-01 10:00:00", "HTML_BODY": "<i>Gross</i>"}])",
            "<i>Gross</i>"},
        ForumAnswerCase{"UnknownMembersIgnored", 200,
                        "[" + Post(R"(, "likes": [1, 2], "html_body": "<p>x</p>")") + "]", "<p>x</p>"},
        ForumAnswerCase{"SecondPostOfWrongTypes", 200,
                        "[" + kPost + R"(, {"mess_id": "zwei", "written_at": "gestern"}])", kPostHtml},
        ForumAnswerCase{"SecondPostNotEvenJson", 200, "[" + kPost + R"(, {"mess_id": ]]])", kPostHtml},
        ForumAnswerCase{"ErrorStatusWithAnArray", 503, "[" + kPost + "]", kPostHtml},
        ForumAnswerCase{"WrittenAtInIsoForm", 200,
                        R"([{"mess_id": 1, "written_at": "2024-05-01T10:00:00", "html_body": "<p>x</p>"}])",
                        kFailure + "Unlesbare Antwort: Ein Zeitpunkt des Forums hat nicht die Form", true},
        ForumAnswerCase{"WrittenAtAsNumber", 200, R"([{"written_at": 1714557600, "html_body": "<p>x</p>"}])",
                        kFailure + "Unlesbare Antwort: ", true},
        ForumAnswerCase{"MessIdQuoted", 200, R"([{"mess_id": "5", "html_body": "<p>x</p>"}])",
                        kFailure + "Unlesbare Antwort: Erwartet war eine ganze Zahl", true},
        ForumAnswerCase{"ForenIdBeyondInt32", 200, R"([{"foren_id": 2147483648, "html_body": "<p>x</p>"}])",
                        kFailure + "Unlesbare Antwort: ", true},
        ForumAnswerCase{"HtmlBodyNotText", 200, R"([{"html_body": {"de": "<p>x</p>"}}])",
                        kFailure + "Unlesbare Antwort: ", true},
        ForumAnswerCase{"ObjectInsteadOfArray", 200, "{\"html_body\": \"<p>x</p>\"}",
                        kFailure + "Unlesbare Antwort: Erwartet war eine Liste", true},
        ForumAnswerCase{"ErrorPage", 502, "<html><body>Bad Gateway</body></html>",
                        kFailure + "Unlesbare Antwort: Kein gültiges JSON", true},
        ForumAnswerCase{"EmptyBody", 200, "", kFailure + "Unlesbare Antwort: ", true},
        ForumAnswerCase{"CutOffInTheFirstPost", 200, R"([{"mess_id": 1, "html_bo)",
                        kFailure + "Unlesbare Antwort: ", true},
        ForumAnswerCase{"NestedTooDeep", 200,
                        "[" + Post(", \"extra\": " + std::string(100, '[') + std::string(100, ']')) + "]",
                        kFailure + "Unlesbare Antwort: Das JSON ist tiefer", true}),
    [](const auto& info) { return info.param.name; });

TEST(ForumRequestTest, AsksForTheNewestUpdatePostBelowTheForumApi) {
    testkit::HttpsTestServer website(
        [](const testkit::ReceivedRequest&) { return ScriptedResponse::Json(200, "[]"); });
    // The origin ends in a slash, yet the target below has a single one, so the service joins the
    // origin and the path without doubling the slash.
    ForumService service(WebsiteAt(website.Origin() + "/"));

    Fetch(service);

    const auto requests = website.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/forum/api/view/1?limit=1&sort=desc&subtitle=Update");
}

TEST(ForumFailureTest, NoConnectionGivesTheFailureTextWithItsKind) {
    // Nothing is expected to listen on this port, so the connection fails before any HTTP
    // exchange.
    ForumService service(WebsiteAt("https://127.0.0.1:" + std::to_string(ClosedPort())));

    const std::string result = Fetch(service);

    EXPECT_THAT(result, StartsWith(kFailure + "Verbindungsfehler: "));
    // The failure text names the requested path, so the address the service tried shows up in the
    // news.
    EXPECT_THAT(result, HasSubstr("/forum/api/view/1?limit=1&sort=desc&subtitle=Update"));
}

TEST(ForumFailureTest, AStoppedLauncherGetsTheFailureTextInsteadOfAnException) {
    testkit::HttpsTestServer website(
        [](const testkit::ReceivedRequest&) { return ScriptedResponse::Json(200, "[]"); });
    std::stop_source stop;
    ForumService service(WebsiteAt(website.Origin()), stop.get_token());
    // The stop is requested before the fetch. The service is expected to return the failure text
    // with "Abbruch: " rather than throw.
    stop.request_stop();

    EXPECT_THAT(Fetch(service), StartsWith(kFailure + "Abbruch: "));
}

} // namespace
} // namespace launcher::forum
