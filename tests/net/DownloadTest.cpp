/*
 * Exercises the HTTP download path against a scripted loopback HTTPS server: Download streams a
 * response into a memory or file sink, computes the asked digests on the way, and throws an
 * HttpError subclass whose Cause names the failure. A retry layer decides which causes and
 * statuses of repeatable methods are tried again and how long to wait, honouring Retry-After up to
 * a limit and a stop token during the wait. A cut transfer is resumed with Range and If-Range only
 * when the answer is exactly the rest of the same file; any other answer drops the bytes held and
 * starts over from byte 0 once before failing. The helpers script the server: ServeFile answers
 * like a file server, PartialAnswer forges a 206 of any shape, and DownloadedArchive adds a size
 * limit, a check of the address and removal of its file.
 */
#include "net/Download.h"

#include "NetTestSupport.h"
#include "net/ArchiveDownload.h"
#include "net/Retry.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"

#include <atomic>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace launcher::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestCaTransport;
using testing::TrustingTestCa;
using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;
using testkit::TempFolder;

// The three-byte body whose digest under each algorithm the first test checks.
constexpr std::string_view kAbc = "abc";

// A client that tries again at once, so the tests spend no time in back-off.
std::unique_ptr<HttpClient> QuickClient(const std::string& origin, std::stop_token stop = {}) {
    auto client = std::make_unique<HttpClient>(TestCaTransport(), origin, stop);
    // Four attempts with a 5 ms first wait keep failing cases fast, while a Retry-After of up to
    // 60 s is still honoured, which the Retry-After test relies on.
    client->SetRetryPolicy(RetryPolicy{.maximumAttempts = 4,
                                       .firstWait = std::chrono::milliseconds(5),
                                       .longestRetryAfter = std::chrono::seconds(60)});
    return client;
}

// Builds a request for a path on the client's origin or for a full address; a validator, when
// given, lets the first request already resume a part held from an earlier run.
DownloadRequest At(const std::string& uri, std::optional<std::string> validator = std::nullopt) {
    DownloadRequest request;
    request.uri = uri;
    request.validator = std::move(validator);
    return request;
}

std::string Body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        // Each byte is 'a' plus (index*7 + index/1000) mod 26, so neighbouring bytes differ and
        // the pattern shifts every 1000 bytes: index 1 gives 'h', index 2 'o', and index 1000
        // gives 7001 mod 26 = 7, also 'h'.
        body[index] = static_cast<char>('a' + (index * 7 + index / 1000) % 26);
    }
    return body;
}

// Appends the given headers after those the response already has.
ScriptedResponse WithHeaders(ScriptedResponse response,
                             std::vector<std::pair<std::string, std::string>> headers) {
    response.headers.insert(response.headers.end(), headers.begin(), headers.end());
    return response;
}

// Serves body as a file with this ETag: whole, or from a requested offset on when If-Range matches.
ScriptedResponse ServeFile(const ReceivedRequest& request, const std::string& body, const std::string& etag) {
    const std::string range = request.Header("Range");
    // No Range, or an If-Range naming another validator, gets the whole file as a 200 with the
    // current ETag; a Range without If-Range is served as a range below.
    if (range.empty() || (request.HasHeader("If-Range") && request.Header("If-Range") != etag)) {
        return WithHeaders(ScriptedResponse::Text(200, body, "application/octet-stream"), {{"ETag", etag}});
    }
    // Only the first offset after "bytes=" is read; stoul stops at the '-', so "bytes=4-" yields 4
    // and any end offset is ignored.
    const std::size_t first = std::stoul(range.substr(std::string("bytes=").size()));
    if (first >= body.size()) {
        return WithHeaders(ScriptedResponse::Text(416, ""),
                           {{"Content-Range", "bytes */" + std::to_string(body.size())}});
    }
    // Otherwise a 206 of everything from that offset on: for a 10-byte body and bytes=4- that is 6
    // bytes under "bytes 4-9/10".
    return WithHeaders(
        ScriptedResponse::Text(206, body.substr(first), "application/octet-stream"),
        {{"ETag", etag},
         {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(body.size() - 1) + "/" +
                               std::to_string(body.size())}});
}

TEST(Download, DigestsAreComputedOnTheStreamedBytesForEveryAlgorithm) {
    struct Case {
        DigestAlgorithm algorithm;
        std::string digestOfAbc;
    };
    const std::vector<Case> cases = {
        {DigestAlgorithm::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestAlgorithm::Sha512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a27"
                                  "4fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {DigestAlgorithm::Md5, "900150983cd24fb0d6963f7d28e17f72"},
    };
    HttpsTestServer server(
        [](const ReceivedRequest&) { return ScriptedResponse::Text(200, std::string(kAbc)); });
    const auto client = QuickClient(server.Origin());
    for (const Case& testCase : cases) {
        // Each algorithm is asked twice in one download, once with its known digest of "abc" to
        // check and once with none, so both entries of result.digests report the same value in
        // order.
        const std::vector<DigestCheck> checks = {{testCase.algorithm, testCase.digestOfAbc},
                                                 {testCase.algorithm, std::nullopt}};
        MemorySink sink;
        const auto result = Download(*client, At("/abc"), sink, checks);
        EXPECT_EQ(sink.Bytes(), kAbc);
        EXPECT_EQ(result.digests, std::vector<std::string>(2, testCase.digestOfAbc));

        // A body that does not match ends the download as a failure of its own, with no byte kept.
        const std::string expected(testCase.digestOfAbc.size(), '0');
        // A string of zeros as long as the real digest, checked second, so a failing check is
        // found even when placed after one that only computes.
        const std::vector<DigestCheck> wrong = {{testCase.algorithm, std::nullopt},
                                                {testCase.algorithm, expected}};
        MemorySink again;
        try {
            Download(*client, At("/abc"), again, wrong);
            ADD_FAILURE() << "a mismatch passed: " << expected;
        } catch (const HttpChecksumMismatchError& error) {
            EXPECT_EQ(error.Cause(), TransferCause::ChecksumMismatch);
            EXPECT_THAT(error.what(), StartsWith(TransferFailureText(TransferCause::ChecksumMismatch)));
            EXPECT_THAT(error.what(), HasSubstr(expected));
            EXPECT_THAT(error.what(), HasSubstr(testCase.digestOfAbc));
        }
        EXPECT_EQ(again.Size(), 0U);
    }
    // The expected value may be written in upper case, as the website does.
    MemorySink sink;
    const std::vector<DigestCheck> upper = {{DigestAlgorithm::Md5, "900150983CD24FB0D6963F7D28E17F72"}};
    EXPECT_NO_THROW(Download(*client, At("/abc"), sink, upper));
    // Two downloads per algorithm plus the upper-case one make 2 × 4 + 1 = 9 requests, so a
    // checksum mismatch is never fetched a second time.
    EXPECT_EQ(server.RequestCount(), 2 * cases.size() + 1) << "a mismatch was fetched again";
}

TEST(Download, AFileSinkReplacesItsTargetOnlyWhenCommitted) {
    // A 300000-byte body, so the target's contents clearly differ from the three bytes it held
    // before.
    const std::string body = Body(300000);
    HttpsTestServer server([&](const ReceivedRequest& request) {
        return request.Path() == "/file" ? ScriptedResponse::Text(200, body)
                                         : ScriptedResponse::Text(404, "<html>weg</html>");
    });
    const auto client = QuickClient(server.Origin());
    const TempFolder folder;
    folder.WriteFile("target.bin", "old");

    {
        FileSink sink(folder / "target.bin");
        Download(*client, At("/file"), sink);
        // Download has finished, yet the target still holds the old bytes; only Commit puts the
        // new file in its place.
        EXPECT_EQ(folder.ReadFile("target.bin"), "old") << "replaced before Commit";
        sink.Commit();
    }
    EXPECT_EQ(folder.ReadFile("target.bin"), body);

    {
        // This sink leaves scope without Commit, so the file committed before stays as it was.
        FileSink abandoned(folder / "target.bin");
        Download(*client, At("/file"), abandoned);
    }
    EXPECT_EQ(folder.ReadFile("target.bin"), body);

    // This sink stays alive past the failure, so its temporary file is still counted below.
    FileSink refused(folder / "target.bin");
    try {
        Download(*client, At("/missing"), refused);
        ADD_FAILURE() << "a 404 was taken for a download";
    } catch (const HttpStatusError& error) {
        EXPECT_EQ(error.StatusCode(), 404);
        EXPECT_EQ(error.Cause(), TransferCause::HttpStatus);
        EXPECT_THAT(error.what(), HasSubstr("404"));
    }
    EXPECT_EQ(refused.Size(), 0U) << "the error page reached the sink";
    // Exactly two entries in the folder: the target and the refused sink's temporary file, so the
    // abandoned sink's file did not stay.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 2)
        << "only the target and the refused sink's own temporary file";
}

TEST(Download, AMemorySinkRefusesABodyBeyondItsCap) {
    // Every answer is one byte over the 100000-byte cap given to the sink below.
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, Body(100001)); });
    const auto client = QuickClient(server.Origin());
    MemorySink sink(100000);
    try {
        Download(*client, At("/big"), sink);
        ADD_FAILURE() << "the cap was not enforced";
    } catch (const HttpBodyTooLargeError& error) {
        EXPECT_EQ(error.Cause(), TransferCause::TooLarge);
        EXPECT_THAT(error.what(), StartsWith("Die Antwort des Servers ist zu groß"));
    }
    // A body that is too large fails on the first try, since a second try would bring the same
    // size.
    EXPECT_EQ(server.RequestCount(), 1U) << "a body that is too large is no passing failure";

    // Answers read whole have the same cap.
    HttpClient whole(TestCaTransport(), server.Origin());
    HttpRequest request;
    request.uri = "/big";
    // The cap on an answer read whole is the request's maximumBodySize; 1000 is far below the
    // 100001-byte body.
    request.maximumBodySize = 1000;
    EXPECT_THROW(whole.Send(request), HttpBodyTooLargeError);
}

// Each cause, produced by a real loopback server, and the words its line starts with.
TEST(Download, EveryFailureCarriesItsCauseAndItsLine) {
    struct Case {
        std::string name;
        std::function<std::string(HttpsTestServer&)> prepare; // the address to fetch
        TransferCause cause;
        // Every case trusts the test authority unless it names options of its own.
        TransportOptions options = TrustingTestCa();
    };
    // A one-second stall limit so the stalled case ends quickly; the certificate case below uses
    // default TransportOptions, under which the test server's certificate fails the handshake.
    TransportOptions shortStall = TrustingTestCa();
    shortStall.stallLimit = std::chrono::seconds(1);
    const std::vector<Case> cases = {
        {"refused connection",
         [](HttpsTestServer&) { return "https://127.0.0.1:" + std::to_string(testkit::ClosedPort()) + "/x"; },
         TransferCause::CouldNotConnect},
        {"unknown host", [](HttpsTestServer&) { return std::string("https://no-such-host.invalid/x"); },
         TransferCause::NameNotFound},
        {"unknown certificate authority", [](HttpsTestServer& server) { return server.Origin() + "/x"; },
         TransferCause::Certificate, TransportOptions{}},
        {"closed without answer",
         [](HttpsTestServer& server) {
             server.SetHandler([](const ReceivedRequest&) { return ScriptedResponse::CloseWithoutAnswer(); });
             return server.Origin() + "/x";
         },
         TransferCause::ConnectionCut},
        {"cut in the body",
         [](HttpsTestServer& server) {
             server.SetHandler([](const ReceivedRequest&) {
                 // The server sends 100 bytes of the 50000-byte body and then drops the
                 // connection.
                 return ScriptedResponse::PartialBodyThenDrop(Body(50000), 100);
             });
             return server.Origin() + "/x";
         },
         TransferCause::ConnectionCut},
        {"stalled",
         [](HttpsTestServer& server) {
             server.SetHandler([](const ReceivedRequest&) { return ScriptedResponse::Stall(); });
             return server.Origin() + "/x";
         },
         TransferCause::Stalled, shortStall},
        {"redirect loop",
         [](HttpsTestServer& server) {
             // Every answer redirects back to /loop, so the chain of redirects never ends.
             server.SetHandler(
                 [](const ReceivedRequest&) { return ScriptedResponse::Redirect(302, "/loop"); });
             return server.Origin() + "/loop";
         },
         TransferCause::TooManyRedirects},
        {"status", [](HttpsTestServer& server) { return server.Origin() + "/nothing-here"; },
         TransferCause::HttpStatus},
    };
    for (const Case& testCase : cases) {
        HttpsTestServer server;
        const std::string address = testCase.prepare(server);
        // Built from the case's own options instead of the shared test transport, so the
        // certificate case can differ.
        HttpClient client(MakeCurlTransport(testCase.options));
        // Two attempts: passing causes such as a refused connection are tried once more and still
        // fail quickly.
        client.SetRetryPolicy(RetryPolicy{.maximumAttempts = 2,
                                          .firstWait = std::chrono::milliseconds(5),
                                          .longestRetryAfter = std::chrono::seconds(60)});
        MemorySink sink;
        try {
            Download(client, At(address), sink);
            ADD_FAILURE() << testCase.name << ": no failure";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.Cause(), testCase.cause) << testCase.name << ": " << error.what();
            // A status failure's line is not compared with the generic text.
            if (testCase.cause != TransferCause::HttpStatus) {
                EXPECT_THAT(error.what(), StartsWith(TransferFailureText(testCase.cause))) << testCase.name;
            }
        }
        // A body cut midway may have put its first bytes into the sink, so only the other causes
        // must leave it empty.
        if (testCase.cause != TransferCause::ConnectionCut) {
            EXPECT_EQ(sink.Size(), 0U) << testCase.name;
        }
    }
}

TEST(Retry, OnlyPassingCausesAndStatusesOfRepeatableRequestsAreTriedAgain) {
    // Four transport causes are passing; every other cause, including a stop, the size limit and
    // both mismatch kinds, is not.
    const std::vector<std::pair<TransferCause, bool>> causes = {
        {TransferCause::CouldNotConnect, true}, {TransferCause::ConnectionCut, true},
        {TransferCause::Stalled, true},         {TransferCause::TimedOut, true},
        {TransferCause::NameNotFound, false},   {TransferCause::Certificate, false},
        {TransferCause::HttpStatus, false},     {TransferCause::TooManyRedirects, false},
        {TransferCause::Stopped, false},        {TransferCause::TooLarge, false},
        {TransferCause::BodyMismatch, false},   {TransferCause::ChecksumMismatch, false},
        {TransferCause::Invalid, false},
    };
    for (const auto& [cause, passing] : causes) {
        EXPECT_EQ(IsPassingCause(cause), passing) << TransferFailureText(cause);
    }
    // 408, 429 and the listed 5xx statuses are passing; 501, 505 and the listed 4xx statuses are
    // not.
    for (const int status : {408, 429, 500, 502, 503, 504}) {
        EXPECT_TRUE(IsPassingStatus(status)) << status;
    }
    for (const int status : {400, 401, 403, 404, 405, 410, 416, 501, 505}) {
        EXPECT_FALSE(IsPassingStatus(status)) << status;
    }
    // Repeatability goes by method name: GET, PROPFIND and HEAD may be sent again, the writing
    // methods may not.
    for (const std::string method : {"GET", "PROPFIND", "HEAD"}) {
        EXPECT_TRUE(IsRepeatableMethod(method)) << method;
    }
    for (const std::string method : {"POST", "PUT", "DELETE", "MOVE"}) {
        EXPECT_FALSE(IsRepeatableMethod(method)) << method;
    }
}

TEST(Retry, WaitsGrowAndARetryAfterBeyondTheLimitEndsTheTries) {
    const RetryPolicy policy;
    // Attempt 5 is beyond four tries, so no wait is returned and the tries end.
    EXPECT_FALSE(WaitBeforeAttempt(policy, 5, std::nullopt)) << "more than four tries";
    for (int attempt = 2; attempt <= 4; ++attempt) {
        const auto wait = WaitBeforeAttempt(policy, attempt, std::nullopt);
        ASSERT_TRUE(wait);
        // Nominal waits double from 1000 ms: attempt 2 waits about 1 s, attempt 3 about 2 s,
        // attempt 4 about 4 s, each within 20 percent either way.
        const auto nominal = std::chrono::milliseconds(1000 << (attempt - 2));
        EXPECT_GE(*wait, nominal * 8 / 10) << attempt;
        EXPECT_LE(*wait, nominal * 12 / 10) << attempt;
    }
    // A Retry-After replaces the computed wait; 60 s is exactly the longest accepted and gives
    // 60000 ms, while 61 s returns no wait and so ends the tries.
    EXPECT_EQ(WaitBeforeAttempt(policy, 2, std::chrono::seconds(60)), std::chrono::milliseconds(60000));
    EXPECT_FALSE(WaitBeforeAttempt(policy, 2, std::chrono::seconds(61)));

    // Blanks around the number are allowed, a date in the past gives a zero wait, and text that is
    // neither gives none, as does a missing header.
    EXPECT_EQ(RetryAfterOf({{"Retry-After", " 7 "}}), std::chrono::seconds(7));
    EXPECT_EQ(RetryAfterOf({{"Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT"}}), std::chrono::seconds(0));
    EXPECT_FALSE(RetryAfterOf({{"Retry-After", "bald"}}));
    EXPECT_FALSE(RetryAfterOf({}));
}

// The date is read as UTC, whatever the machine's zone: the wait is the distance from now to that moment.
TEST(Retry, ARetryAfterDateIsTheDistanceToThatMomentInUtc) {
    using namespace std::chrono;
    struct Case {
        std::string header;
        std::optional<sys_seconds> moment; // nothing: not a date the header may hold
    };
    // 2084 is a leap year, so 29 February is a valid date; a year containing a letter and a zone
    // other than GMT are rejected.
    const std::vector<Case> cases{
        {"Fri, 01 Jan 2100 00:00:00 GMT", sys_days(year(2100) / 1 / 1)},
        {"Tue, 29 Feb 2084 23:59:58 GMT",
         sys_days(year(2084) / 2 / 29) + hours(23) + minutes(59) + seconds(58)},
        {"Sun, 31 Dec 20x4 00:00:00 GMT", std::nullopt},
        {"Fri, 01 Jan 2100 00:00:00 CET", std::nullopt},
    };
    for (const auto& [header, moment] : cases) {
        // The clock is read on both sides of the call and rounded outward to whole seconds, so the
        // wait can be bounded although now moves during the call.
        const auto before = floor<seconds>(system_clock::now());
        const auto wait = RetryAfterOf({{"Retry-After", header}});
        const auto after = ceil<seconds>(system_clock::now());
        if (!moment) {
            EXPECT_FALSE(wait) << header;
            continue;
        }
        ASSERT_TRUE(wait) << header;
        EXPECT_LE(*wait, *moment - before) << header;
        // One more second of slack below the lower bound is allowed.
        EXPECT_GE(*wait, *moment - after - seconds(1)) << header;
    }
}

TEST(Retry, PassingRefusalsAreTriedAgainButAPostAndAPermanentRefusalAreSentOnce) {
    struct Case {
        std::string method;
        std::vector<int> statuses; // answered in turn; the last one for every further request
        std::size_t expectedRequests;
        int expectedStatus;
    };
    // GET goes through 503 and 502 to the 200 and PROPFIND through 504 to 207; a steady 503 uses
    // all four attempts and is returned as a status, not thrown; 404, 401 and a POST are sent
    // once.
    const std::vector<Case> cases = {
        {"GET", {503, 502, 200}, 3, 200}, {"PROPFIND", {504, 207}, 2, 207}, {"GET", {503}, 4, 503},
        {"GET", {404}, 1, 404},           {"GET", {401}, 1, 401},           {"POST", {503, 200}, 1, 503},
    };
    for (const Case& testCase : cases) {
        std::atomic<std::size_t> served{0};
        HttpsTestServer server([&](const ReceivedRequest&) {
            // served++ counts the requests, and min keeps the last status for every later one, so
            // {503} answers 503 each time.
            const std::size_t index = std::min(served++, testCase.statuses.size() - 1);
            return ScriptedResponse::Text(testCase.statuses[index], "x");
        });
        const auto client = QuickClient(server.Origin());
        HttpRequest request;
        request.method = testCase.method;
        request.uri = "/x";
        EXPECT_EQ(client->Send(request).statusCode, testCase.expectedStatus) << testCase.method;
        EXPECT_EQ(server.RequestCount(), testCase.expectedRequests) << testCase.method;
    }

    // A cut connection of a POST is not repeated either: a token request must never be sent twice.
    HttpsTestServer cutting([](const ReceivedRequest&) { return ScriptedResponse::CloseWithoutAnswer(); });
    const auto client = QuickClient(cutting.Origin());
    // The cut connection throws HttpTransportError on the first try instead of leading to a second
    // request.
    EXPECT_THROW(client->PostForm("/token", {{"code", "x"}}), HttpTransportError);
    EXPECT_EQ(cutting.RequestCount(), 1U);
}

TEST(Retry, ADownloadTellsOfEachFurtherTryAndHonoursRetryAfter) {
    std::atomic<int> served{0};
    HttpsTestServer server([&](const ReceivedRequest&) {
        // Only the first request gets 503 with Retry-After 1; every later one gets 200.
        if (served++ == 0) {
            return WithHeaders(ScriptedResponse::Text(503, "busy"), {{"Retry-After", "1"}});
        }
        return ScriptedResponse::Text(200, "fine");
    });
    const auto client = QuickClient(server.Origin());
    std::vector<std::string> lines;
    // The observer turns each further try into one line naming the file; the test collects the
    // lines.
    RetryLineObserver observer("client/art.mul", [&](const std::string& line) { lines.push_back(line); });
    MemorySink sink;
    const auto started = std::chrono::steady_clock::now();
    Download(*client, At("/art.mul"), sink, {}, &observer);
    // 900 ms leaves room for timing; the client's own 5 ms first wait would be far below it, so
    // only the server's second can explain the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900))
        << "the server's Retry-After was not waited for";
    EXPECT_EQ(sink.Bytes(), "fine");
    // Exactly one line, for the second of four tries.
    EXPECT_EQ(lines,
              std::vector<std::string>{"Verbindung unterbrochen, neuer Versuch (2 von 4): client/art.mul"});
}

TEST(Retry, AStopDuringTheWaitBetweenTriesEndsTheDownload) {
    HttpsTestServer server([](const ReceivedRequest&) {
        return WithHeaders(ScriptedResponse::Text(503, "busy"), {{"Retry-After", "60"}});
    });
    std::stop_source stop;
    // Not QuickClient: this client has the default policy, under which a Retry-After of 60 s is
    // still waited for, as the test of waits shows.
    HttpClient client(TestCaTransport(), server.Origin(), stop.get_token());
    // The download runs on its own thread, so this one can stop it while it waits.
    auto download = std::async(std::launch::async, [&] {
        MemorySink sink;
        return Download(client, At("/x"), sink);
    });
    // Once the first request has arrived the client is at or heading into the 60-second wait.
    ASSERT_TRUE(server.WaitForRequests(1));
    stop.request_stop();
    // The stop ends the wait with HttpCancelledError, and no second request reaches the server.
    EXPECT_THROW(download.get(), HttpCancelledError);
    EXPECT_EQ(server.RequestCount(), 1U);
}

// Shared by the resume tests: a 2 MiB patterned body, its quoted ETag, and a counter that lets a
// server handler answer the first request differently from the rest.
struct ResumeSetup {
    std::string body = Body(2 * 1024 * 1024);
    std::string etag = "\"v1\"";
    std::atomic<int> served{0};
};

TEST(Resume, ADownloadCutAtEightyPercentContinuesWithRangeAndIfRange) {
    ResumeSetup setup;
    // cut = 2097152 × 8 / 10 = 1677721 bytes in integer division.
    const std::size_t cut = setup.body.size() * 8 / 10;
    HttpsTestServer server([&](const ReceivedRequest& request) {
        // The first answer drops after cut bytes; every later one is served like a file.
        if (setup.served++ == 0) {
            return WithHeaders(ScriptedResponse::PartialBodyThenDrop(setup.body, cut),
                               {{"ETag", setup.etag}});
        }
        return ServeFile(request, setup.body, setup.etag);
    });
    const auto client = QuickClient(server.Origin());
    const TempFolder folder;
    FileSink sink(folder / "art.mul");
    const std::vector<DigestCheck> checks = {{DigestAlgorithm::Sha1, std::nullopt}};
    const auto result = Download(*client, At("/art.mul"), sink, checks);
    sink.Commit();

    EXPECT_EQ(folder.ReadFile("art.mul"), setup.body);
    EXPECT_TRUE(result.resumed);
    // Two attempts: the one that was cut and the resumed one.
    EXPECT_EQ(result.attempts, 2);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2U);
    // The first request asks for everything; the second asks from byte 1677721 on and names the
    // ETag in If-Range, so a changed file would come back whole.
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(requests[1].Header("If-Range"), setup.etag);

    // The digest covers the whole file although it arrived in two pieces.
    MemorySink whole;
    const auto reference = Download(*client, At("/art.mul"), whole, checks);
    EXPECT_EQ(result.digests, reference.digests);
}

// Answers to the resumed request that each make the download start cleanly from byte 0.
TEST(Resume, AWholeAnswerARefusedRangeOrAChangedFileStartsOverFromTheFirstByte) {
    struct Case {
        std::string name;
        std::function<ScriptedResponse(const ReceivedRequest&, const ResumeSetup&)> secondAnswer;
        std::string expectedBody; // empty: the setup's body
    };
    // Ten bytes longer than the setup's body, so a result taken from the changed file is told
    // apart by size alone.
    const std::string changed = Body(2 * 1024 * 1024 + 10);
    // A 200 to the resumed request becomes the file itself; a 416 leads to a third request, which
    // ServeFile answers whole; a new validator returns the changed body.
    const std::vector<Case> cases = {
        {"200 instead of 206",
         [](const ReceivedRequest&, const ResumeSetup& setup) {
             return WithHeaders(ScriptedResponse::Text(200, setup.body), {{"ETag", setup.etag}});
         },
         ""},
        {"416", [](const ReceivedRequest&, const ResumeSetup&) { return ScriptedResponse::Text(416, ""); },
         ""},
        {"another validator",
         [&changed](const ReceivedRequest& request, const ResumeSetup&) {
             // ServeFile sees If-Range naming the old validator, so it answers 200 with the
             // changed body under its new ETag.
             return ServeFile(request, changed, "\"v2\"");
         },
         changed},
    };
    for (const Case& testCase : cases) {
        ResumeSetup setup;
        HttpsTestServer server([&](const ReceivedRequest& request) {
            const int index = setup.served++;
            if (index == 0) {
                // The first answer is the setup's body cut at half.
                return WithHeaders(ScriptedResponse::PartialBodyThenDrop(setup.body, setup.body.size() / 2),
                                   {{"ETag", setup.etag}});
            }
            if (index == 1) {
                return testCase.secondAnswer(request, setup);
            }
            return ServeFile(request, setup.body, setup.etag);
        });
        const auto client = QuickClient(server.Origin());
        const std::string expected = testCase.expectedBody.empty() ? setup.body : testCase.expectedBody;
        const std::vector<DigestCheck> checks = {{DigestAlgorithm::Sha1, std::nullopt}};
        // Capped at 8 MiB, well above either body.
        MemorySink sink(8 * 1024 * 1024);
        const auto result = Download(*client, At("/file"), sink, checks);
        EXPECT_EQ(sink.Bytes().size(), expected.size()) << testCase.name;
        EXPECT_TRUE(sink.Bytes() == expected) << testCase.name;
        // The digest must cover only the final body, not the half held before starting over.
        EXPECT_EQ(result.digests.front(), [&] {
            StreamingDigest digest(DigestAlgorithm::Sha1);
            digest.Update(expected);
            return digest.HexValue();
        }()) << testCase.name;
    }
}

TEST(Resume, APartOfAnEarlierRunContinuesWhenTheValidatorIsUnchanged) {
    ResumeSetup setup;
    // cut = 2097152 × 3 / 4 = 1572864 bytes.
    const std::size_t cut = setup.body.size() * 3 / 4;
    HttpsTestServer server([&](const ReceivedRequest& request) {
        setup.served++;
        return ServeFile(request, setup.body, setup.etag);
    });
    const auto client = QuickClient(server.Origin());
    const TempFolder folder;
    const auto part = folder / ".art.mul.0123456789abcdef.part";
    // A part file from an earlier run holding the first three quarters of the body.
    folder.WriteFile(".art.mul.0123456789abcdef.part", setup.body.substr(0, cut));

    const std::vector<DigestCheck> checks = {{DigestAlgorithm::Sha1, std::nullopt}};
    FileSink sink(folder / "art.mul", part, std::nullopt, Durability::EachFile);
    // The validator passed with the request lets the very first request resume: it already carries
    // Range from byte 1572864.
    const auto result = Download(*client, At("/art.mul", setup.etag), sink, checks);
    sink.Commit();
    EXPECT_TRUE(result.resumed);
    // That first request asks only for the bytes the part lacks.
    EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(folder.ReadFile("art.mul"), setup.body);
    EXPECT_FALSE(std::filesystem::exists(part)) << "the part was taken over";
    MemorySink whole(8 * 1024 * 1024);
    EXPECT_EQ(result.digests, Download(*client, At("/art.mul"), whole, checks).digests);
}

// A 206 whose Content-Range is the one given, carrying the bytes of body that it names (up to the end of
// body when the range reaches beyond it).
ScriptedResponse PartialAnswer(const std::string& body, const std::string& etag, std::size_t first,
                               std::size_t last, const std::string& total) {
    // Takes the named bytes of body where they exist and pads with 'z' up to the length the range
    // names: for a 10-byte body, first 5 and last 10 give 5 real bytes and one 'z'.
    const std::string bytes = first < body.size() ? body.substr(first, last - first + 1) : std::string();
    return WithHeaders(
        ScriptedResponse::Text(206, bytes + std::string(last - first + 1 - bytes.size(), 'z'),
                               "application/octet-stream"),
        {{"ETag", etag},
         {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total}});
}

// The Range field of every request the server received, in order ("" for a request without one).
std::vector<std::string> RangesAsked(const HttpsTestServer& server) {
    std::vector<std::string> ranges;
    for (const auto& request : server.Requests()) {
        ranges.push_back(request.Header("Range"));
    }
    return ranges;
}

// Hex SHA-1 of the bytes, used as an expected value and to compare results.
std::string Sha1Of(std::string_view bytes) {
    StreamingDigest digest(DigestAlgorithm::Sha1);
    digest.Update(bytes);
    return digest.HexValue();
}

// The answer to a resumed request continues the bytes held only when it is a 206 of exactly the rest:
// from the first byte not held to the last byte of the file, of the size the first answer gave. Any
// other drops the bytes held and the download starts over from the first byte.
TEST(Resume, OnlyA206OfExactlyTheRestContinuesAndAnyOtherStartsOverFromTheFirstByte) {
    struct Case {
        std::string name;
        // The answer to the resumed request, from the first byte asked for and the size of the file.
        std::function<ScriptedResponse(const ResumeSetup&, std::size_t first)> resumedAnswer;
        bool continues;
    };
    // Only the first case is a 206 of exactly the rest; the others start one byte late, end ten
    // bytes after the first, name a total one larger, or name no total with "*".
    const std::vector<Case> cases = {
        {"the rest",
         [](const ResumeSetup& setup, std::size_t first) {
             const std::size_t size = setup.body.size();
             return PartialAnswer(setup.body, setup.etag, first, size - 1, std::to_string(size));
         },
         true},
        {"a later first byte",
         [](const ResumeSetup& setup, std::size_t first) {
             const std::size_t size = setup.body.size();
             return PartialAnswer(setup.body, setup.etag, first + 1, size - 1, std::to_string(size));
         },
         false},
        {"ten bytes short of the last byte",
         [](const ResumeSetup& setup, std::size_t first) {
             return PartialAnswer(setup.body, setup.etag, first, first + 9,
                                  std::to_string(setup.body.size()));
         },
         false},
        {"another total",
         [](const ResumeSetup& setup, std::size_t first) {
             const std::size_t size = setup.body.size() + 1;
             return PartialAnswer(setup.body, setup.etag, first, size - 1, std::to_string(size));
         },
         false},
        {"no total",
         [](const ResumeSetup& setup, std::size_t first) {
             return PartialAnswer(setup.body, setup.etag, first, setup.body.size() - 1, "*");
         },
         false},
    };
    for (const Case& testCase : cases) {
        ResumeSetup setup;
        // cut = 2097152 / 2 = 1048576 bytes.
        const std::size_t cut = setup.body.size() / 2;
        HttpsTestServer server([&](const ReceivedRequest& request) {
            const int index = setup.served++;
            if (index == 0) {
                return WithHeaders(ScriptedResponse::PartialBodyThenDrop(setup.body, cut),
                                   {{"ETag", setup.etag}});
            }
            if (index == 1) {
                return testCase.resumedAnswer(setup, cut);
            }
            return ServeFile(request, setup.body, setup.etag);
        });
        const auto client = QuickClient(server.Origin());
        // The expected digest is given, so a wrongly joined file would fail its check instead of
        // passing.
        const std::vector<DigestCheck> checks = {{DigestAlgorithm::Sha1, Sha1Of(setup.body)}};
        MemorySink sink(8 * 1024 * 1024);
        const auto result = Download(*client, At("/file"), sink, checks);

        EXPECT_EQ(sink.Size(), setup.body.size()) << testCase.name;
        EXPECT_EQ(result.digests, std::vector{Sha1Of(setup.body)}) << testCase.name;
        EXPECT_EQ(result.resumed, testCase.continues) << testCase.name;
        const std::string rest = "bytes=" + std::to_string(cut) + "-";
        // A continued download asks twice; one that starts over asks a third time without Range
        // and gets the whole file from ServeFile.
        const auto expected =
            testCase.continues ? std::vector<std::string>{"", rest} : std::vector<std::string>{"", rest, ""};
        // The Range fields show the exact order of the tries, not only how many there were.
        EXPECT_EQ(RangesAsked(server), expected) << testCase.name;
    }
}

// Answers that never fit: the download starts over from the first byte once, then fails, and the sink
// holds none of their bytes.
TEST(Resume, AnAnswerThatStillDoesNotFitAfterStartingOverOnceFailsTheDownload) {
    struct Case {
        std::string name;
        std::function<ScriptedResponse(const ReceivedRequest&, const ResumeSetup&)> answer;
        std::vector<std::string> rangesAsked; // after the first request's, which asks for everything
    };
    // Used only to work out cut and the rest range; each case builds its own setup.
    const ResumeSetup shape;
    const std::size_t size = shape.body.size();
    const std::size_t cut = size / 2;
    const std::string rest = "bytes=" + std::to_string(cut) + "-";
    const std::vector<Case> cases = {
        {"206 to a request without Range",
         [](const ReceivedRequest&, const ResumeSetup& setup) {
             const std::size_t whole = setup.body.size();
             // A 206 even to a request without Range cannot be placed; the start-over request gets
             // the same answer, so the download fails after two requests.
             return PartialAnswer(setup.body, setup.etag, 0, whole - 1, std::to_string(whole));
         },
         {""}},
        {"a short 206 to every resumed request",
         [cut](const ReceivedRequest& request, const ResumeSetup& setup) {
             // Requests without Range get the first answer cut at half; resumed ones get only 10
             // bytes, so both the first pass and the start-over end with a short 206.
             if (!request.HasHeader("Range")) {
                 return WithHeaders(ScriptedResponse::PartialBodyThenDrop(setup.body, cut),
                                    {{"ETag", setup.etag}});
             }
             return PartialAnswer(setup.body, setup.etag, cut, cut + 9, std::to_string(setup.body.size()));
         },
         {rest, "", rest}},
    };
    for (const Case& testCase : cases) {
        ResumeSetup setup;
        HttpsTestServer server(
            [&](const ReceivedRequest& request) { return testCase.answer(request, setup); });
        const auto client = QuickClient(server.Origin());
        MemorySink sink(8 * 1024 * 1024);
        try {
            Download(*client, At("/file"), sink);
            ADD_FAILURE() << testCase.name << ": taken for the file";
        } catch (const HttpBodyMismatchError& error) {
            EXPECT_EQ(error.Cause(), TransferCause::BodyMismatch) << testCase.name;
            EXPECT_THAT(error.what(), StartsWith(TransferFailureText(TransferCause::BodyMismatch)))
                << testCase.name;
        }
        EXPECT_EQ(sink.Size(), 0U) << testCase.name;
        // The first request, which asks for everything, comes before the ranges listed by the
        // case.
        std::vector<std::string> expected = {""};
        expected.insert(expected.end(), testCase.rangesAsked.begin(), testCase.rangesAsked.end());
        EXPECT_EQ(RangesAsked(server), expected) << testCase.name;
    }
}

// A body of a known size may neither end before it nor grow beyond it. Beyond it the transfer ends
// before one byte too many reaches the sink, announced or not, and is not tried again; a body that ends
// short starts over once.
TEST(Download, ABodyOfAKnownSizeMustHaveExactlyThatSize) {
    enum class Outcome { Complete, TooLarge, Mismatch };
    struct Case {
        std::string name;
        std::uint64_t listedSize;
        std::function<ScriptedResponse(const ReceivedRequest&, int index)> answer;
        Outcome outcome;
        std::size_t requests;
    };
    // The listed size is this text's length of 10 bytes.
    const std::string listed = "zehn Bytes";
    // 300 MiB, far more than any case may let through before the transfer is ended.
    const std::uint64_t farOver = 300ULL * 1024 * 1024;
    std::atomic<std::uint64_t> generated{0};
    // Fills each piece the server sends with 'x' and records the furthest offset reached, to show
    // how far a transfer ran.
    const auto generate = [&generated](std::uint64_t offset, std::span<char> piece) {
        std::fill(piece.begin(), piece.end(), 'x');
        generated = std::max<std::uint64_t>(generated, offset + piece.size());
    };
    const ResumeSetup resume;
    const std::vector<Case> cases = {
        {"equal", listed.size(),
         [&](const ReceivedRequest&, int) { return ScriptedResponse::Text(200, listed); }, Outcome::Complete,
         1},
        {"short", listed.size(),
         [&](const ReceivedRequest&, int) { return ScriptedResponse::Text(200, listed.substr(1)); },
         Outcome::Mismatch, 2},
        {"short and unannounced", listed.size(),
         [&](const ReceivedRequest&, int) {
             auto response = ScriptedResponse::Generated(listed.size() - 1, generate);
             // No length is announced ahead, so the body ending one byte short is noticed only
             // once it ends.
             response.announceLength = false;
             return response;
         },
         Outcome::Mismatch, 2},
        {"one byte over", listed.size(),
         [&](const ReceivedRequest&, int) { return ScriptedResponse::Text(200, listed + "!"); },
         Outcome::TooLarge, 1},
        {"far over", listed.size(),
         [&](const ReceivedRequest&, int) { return ScriptedResponse::Generated(farOver, generate); },
         Outcome::TooLarge, 1},
        {"far over and unannounced", listed.size(),
         [&](const ReceivedRequest&, int) {
             auto response = ScriptedResponse::Generated(farOver, generate);
             response.announceLength = false;
             return response;
         },
         Outcome::TooLarge, 1},
        {"a larger 200 after a resume", resume.body.size(),
         [&](const ReceivedRequest&, int index) {
             if (index == 0) {
                 return WithHeaders(
                     ScriptedResponse::PartialBodyThenDrop(resume.body, resume.body.size() / 2),
                     {{"ETag", resume.etag}});
             }
             // After the cut, the second request gets a 200 under a new ETag one byte longer than
             // the listed size, which is refused as too large on that request.
             return WithHeaders(ScriptedResponse::Text(200, resume.body + "!"), {{"ETag", "\"v2\""}});
         },
         Outcome::TooLarge, 2},
    };
    for (const Case& testCase : cases) {
        // Reset per case, since the generator is shared by every case.
        generated = 0;
        std::atomic<int> served{0};
        HttpsTestServer server(
            [&](const ReceivedRequest& request) { return testCase.answer(request, served++); });
        const auto client = QuickClient(server.Origin());
        const TempFolder folder;
        FileSink sink(folder / "datei.mul");
        DownloadRequest request = At("/datei.mul");
        // The size the body must have exactly.
        request.expectedSize = testCase.listedSize;
        try {
            const auto result = Download(*client, request, sink);
            EXPECT_EQ(testCase.outcome, Outcome::Complete) << testCase.name << ": taken for the file";
            EXPECT_EQ(result.size, testCase.listedSize) << testCase.name;
        } catch (const HttpBodyTooLargeError& error) {
            EXPECT_EQ(testCase.outcome, Outcome::TooLarge) << testCase.name << ": " << error.what();
            EXPECT_EQ(sink.Size(), 0U) << testCase.name << ": bytes beyond the listed size were written";
        } catch (const HttpBodyMismatchError& error) {
            EXPECT_EQ(testCase.outcome, Outcome::Mismatch) << testCase.name << ": " << error.what();
            EXPECT_EQ(sink.Size(), 0U) << testCase.name;
        }
        EXPECT_EQ(server.RequestCount(), testCase.requests) << testCase.name;
        // Every case must end before a quarter of 300 MiB was generated, so an oversized body is
        // cut off rather than read to its end.
        EXPECT_LT(generated.load(), farOver / 4) << testCase.name << ": the transfer went on";
    }
}

TEST(ArchiveDownload, AnArchiveBeyondItsLimitEndsTheDownloadAndLeavesNoFile) {
    // A 64 KiB limit on the archive's size.
    const std::uint64_t limit = 64 * 1024;
    const std::uint64_t farOver = 300ULL * 1024 * 1024;
    struct Case {
        std::string name;
        std::uint64_t size;
        bool announced;
        std::uint64_t mostSent; // by the server before the download ended
    };
    // At the limit succeeds; one byte over may be sent whole before it is refused; far over must
    // stop within a quarter of its size, announced or not.
    const std::vector<Case> cases = {
        {"at the limit", limit, true, limit},
        {"one byte over", limit + 1, true, limit + 1},
        {"far over", farOver, true, farOver / 4},
        {"far over and unannounced", farOver, false, farOver / 4},
    };
    for (const Case& testCase : cases) {
        std::atomic<std::uint64_t> generated{0};
        HttpsTestServer server([&](const ReceivedRequest&) {
            auto response =
                ScriptedResponse::Generated(testCase.size, [&](std::uint64_t offset, std::span<char> piece) {
                    std::fill(piece.begin(), piece.end(), 'z');
                    generated = std::max<std::uint64_t>(generated, offset + piece.size());
                });
            response.announceLength = testCase.announced;
            return response;
        });
        const TempFolder folder;
        HttpClient client(TestCaTransport());
        // A body at or under the limit builds an archive whose file has exactly the body's size.
        if (testCase.size <= limit) {
            const DownloadedArchive archive(client, server.Origin() + "/a.zip", folder.Path(), limit);
            EXPECT_EQ(std::filesystem::file_size(archive.File()), testCase.size) << testCase.name;
            continue;
        }
        try {
            const DownloadedArchive archive(client, server.Origin() + "/a.zip", folder.Path(), limit);
            ADD_FAILURE() << testCase.name << ": the limit was not kept";
        } catch (const HttpBodyTooLargeError& error) {
            EXPECT_THAT(error.what(), StartsWith(TransferFailureText(TransferCause::TooLarge)))
                << testCase.name;
            // The message names the limit in bytes, here 65536.
            EXPECT_THAT(error.what(), HasSubstr(std::to_string(limit))) << testCase.name;
        }
        // After a failure the folder is empty: neither a partial nor a temporary file stayed.
        EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << testCase.name << ": a file stayed";
        EXPECT_EQ(server.RequestCount(), 1U) << testCase.name;
        EXPECT_LE(generated.load(), testCase.mostSent) << testCase.name << ": the transfer went on";
    }
}

TEST(ArchiveDownload, AnArchiveThatFailsItsChecksumEndsTheDownloadAndLeavesNoFile) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "zip"); });
    const TempFolder folder;
    HttpClient client(TestCaTransport());
    // Sixty-four zeros, the length of a SHA-256 hex digest, as the expected value.
    const std::vector<DigestCheck> checks = {{DigestAlgorithm::Sha256, std::string(64, '0')}};

    EXPECT_THROW(DownloadedArchive(client, server.Origin() + "/a.zip", folder.Path(), 1024, checks),
                 HttpChecksumMismatchError);

    EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "the archive that failed its check stayed";
    EXPECT_EQ(server.RequestCount(), 1U);
}

TEST(ArchiveDownload, OnlySecureAddressesAreFetchedAndNothingIsSentForOthers) {
    // Rejected: other schemes, plain text, and plain http to any host outside the accepted
    // spellings, including look-alike names, malformed dotted addresses and 128.0.0.1.
    for (const std::string address :
         {"http://example.org/a.zip", "ftp://127.0.0.1/a.zip", "file:///etc/passwd", "kein Link",
          "http://127.0.0.1.example.org/a.zip", "http://127.0.0.1.5/a.zip", "http://127.0.0.256/a.zip",
          "http://127.0.0.1./a.zip", "http://128.0.0.1/a.zip", "http://-127.0.0.1/a.zip",
          "http://localhost.example.org/a.zip"}) {
        EXPECT_THROW(RequireSecureAddress(address), HttpTransportError) << address;
    }
    // Accepted: https to any host, and plain http to localhost in any case, [::1] and the numeric
    // addresses listed in dotted, short, zero-padded, hexadecimal and single-number forms.
    for (const std::string address :
         {"https://example.org/a.zip", "http://127.0.0.1:8080/a.zip", "http://127.255.0.9/a.zip",
          "http://localhost/a.zip", "http://LOCALHOST/a.zip", "http://[::1]:9/a.zip", "http://127.1/a.zip",
          "http://127.0.0.01/a.zip", "http://0x7f.1/a.zip", "http://2130706433/a.zip"}) {
        EXPECT_NO_THROW(RequireSecureAddress(address)) << address;
    }
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "zip"); });
    const TempFolder folder;
    HttpClient client(TestCaTransport());
    // The address is refused with HttpTransportError before anything is fetched, and the local
    // server has received nothing.
    EXPECT_THROW(DownloadedArchive(client, "http://example.org/a.zip", folder.Path(), 1024),
                 HttpTransportError);
    EXPECT_EQ(server.RequestCount(), 0U);
    {
        // The archive owns its downloaded file; leaving this scope removes it, so the folder ends
        // empty.
        const DownloadedArchive archive(client, server.Origin() + "/a.zip", folder.Path(), 1024);
        EXPECT_EQ(testkit::ReadWholeFile(archive.File()), "zip");
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path())) << "the archive's file outlived it";
}

} // namespace
} // namespace launcher::net
