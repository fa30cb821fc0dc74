#include "net/HttpLoggingHandler.h"

#include "NetTestSupport.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/OutputCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace launcher::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestCaTransport;
using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

// Answers every request at once, so the logging handler can be watched without a network.
class AnsweringHandler : public HttpHandler {
public:
    HttpResponse Send(HttpRequest& request, HttpBodyConsumer*) override {
        HttpResponse response;
        response.method = request.method;
        response.requestUri = request.uri;
        response.statusCode = 200;
        response.reasonPhrase = "OK";
        response.body = "RESPONSE-BODY";
        return response;
    }
};

TEST(HttpLoggingHandler, DumpsTheWholeRequestWithTheCredentialMasked) {
    HttpsTestServer server(
        [](const ReceivedRequest&) { return ScriptedResponse::Text(207, "RESPONSE-MARKER"); });
    std::ostringstream dump;
    HttpClient client(std::make_unique<HttpLoggingHandler>(TestCaTransport(), dump), server.Origin());
    client.SetDefaultHeader("OCS-APIREQUEST", "true");
    client.SetDefaultHeader("Authorization", "Bearer eyJhbGciOi.secret-token");
    HttpRequest request;
    request.method = "PROPFIND";
    request.uri = "/dav/spaces/a%24b/";
    request.headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
    request.body = "<d:propfind xmlns:d=\"DAV:\"/>";

    const HttpResponse response = client.Send(request);

    EXPECT_EQ(dump.str(), "Request:\n"
                          "PROPFIND " +
                              server.Origin() +
                              "/dav/spaces/a%24b/ HTTP/1.1\n"
                              "OCS-APIREQUEST: true\n"
                              "Authorization: Bearer ********\n"
                              "Depth: 1\n"
                              "Content-Type: application/xml; charset=utf-8\n"
                              "<d:propfind xmlns:d=\"DAV:\"/>\n"
                              "\n");
    EXPECT_THAT(dump.str(), Not(HasSubstr("secret-token")));
    EXPECT_THAT(dump.str(), Not(HasSubstr("RESPONSE-MARKER")));
    EXPECT_EQ(response.body, "RESPONSE-MARKER"); // passed on unchanged
    EXPECT_EQ(server.Requests().front().Header("Authorization"), "Bearer eyJhbGciOi.secret-token");
}

TEST(HttpLoggingHandler, MasksEveryKindOfCredential) {
    struct Case {
        std::string name;
        std::string value;
        std::string logged;
        std::string secret;
    };
    const std::vector<Case> cases = {
        {"Authorization", "Bearer abc.def.ghi", "Authorization: Bearer ********", "abc.def.ghi"},
        {"authorization", "Basic dXNlcjpwYXNz", "authorization: Basic ********", "dXNlcjpwYXNz"},
        {"Authorization", "WeirdScheme k=v, k2=v2", "Authorization: WeirdScheme ********", "k=v"},
        {"Authorization", "bare-credential", "Authorization: ********", "bare-credential"},
        {"Proxy-Authorization", "Basic cHJveHk=", "Proxy-Authorization: Basic ********", "cHJveHk="},
    };
    for (const Case& testCase : cases) {
        std::ostringstream dump;
        HttpLoggingHandler handler(std::make_unique<AnsweringHandler>(), dump);
        HttpRequest request;
        request.uri = "https://cloud.example/x";
        request.headers = {{testCase.name, testCase.value}};

        handler.Send(request, nullptr);

        EXPECT_THAT(dump.str(), HasSubstr("\n" + testCase.logged + "\n")) << testCase.value;
        EXPECT_THAT(dump.str(), Not(HasSubstr(testCase.secret))) << testCase.value;
        EXPECT_EQ(request.headers.front().second, testCase.value)
            << "the request itself keeps the credential";
    }
}

TEST(HttpLoggingHandler, WritesToStandardOutputByDefault) {
    testkit::OutputCapture capture;
    HttpLoggingHandler handler(std::make_unique<AnsweringHandler>());
    HttpRequest request;
    request.uri = "https://cloud.example/.well-known/webfinger?resource=x";

    const HttpResponse response = handler.Send(request, nullptr);

    EXPECT_EQ(capture.StandardOutput(),
              "Request:\nGET https://cloud.example/.well-known/webfinger?resource=x HTTP/1.1\n\n");
    EXPECT_EQ(capture.StandardError(), "");
    EXPECT_EQ(response.body, "RESPONSE-BODY");
}

std::string ExpectedDump(const std::string& id) {
    return "Request:\nPOST https://cloud.example/" + id + " HTTP/1.1\nX-Id: " + id + "\nX-Second: " + id +
           "\nline one " + id + "\nline two " + id + "\n\n";
}

TEST(HttpLoggingHandler, DumpsOfConcurrentRequestsDoNotInterleave) {
    std::ostringstream dump;
    HttpLoggingHandler handler(std::make_unique<AnsweringHandler>(), dump);
    std::set<std::string> expected;
    constexpr int threadCount = 8;
    constexpr int requestsPerThread = 40;
    {
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            for (int index = 0; index < requestsPerThread; ++index) {
                expected.insert(ExpectedDump(std::to_string(thread) + "-" + std::to_string(index)));
            }
            threads.emplace_back([&handler, thread] {
                for (int index = 0; index < requestsPerThread; ++index) {
                    const std::string id = std::to_string(thread) + "-" + std::to_string(index);
                    HttpRequest request;
                    request.method = "POST";
                    request.uri = "https://cloud.example/" + id;
                    request.headers = {{"X-Id", id}, {"X-Second", id}};
                    request.body = "line one " + id + "\nline two " + id;
                    handler.Send(request, nullptr);
                }
            });
        }
    }

    std::multiset<std::string> blocks;
    const std::string text = dump.str();
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t next = text.find("Request:\n", start + 1);
        const std::size_t end = next == std::string::npos ? text.size() : next;
        blocks.insert(text.substr(start, end - start));
        start = end;
    }
    EXPECT_EQ(blocks.size(), expected.size());
    EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), expected.begin(), expected.end()))
        << "a dump was torn apart by another one";
}

} // namespace
} // namespace launcher::net
