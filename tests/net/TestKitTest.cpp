/*
 * Checks the test kit that the other net tests rely on. OutputCapture must take standard output
 * and standard error at the descriptor level, from streams, stdio, raw writes and child processes,
 * and must stop once it is read. TestCertificates is one shared object that writes its CA as a
 * bundle file. HttpsTestServer must be trusted through that bundle under both loopback names,
 * record requests, and answer without a handler, with a failing one, or by closing the connection.
 */
#include "NetTestSupport.h"
#include "platform/Files.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/OutputCapture.h"
#include "testkit/TempFolder.h"
#include "testkit/TestCertificates.h"

#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <unistd.h>

namespace launcher::testkit {
namespace {

using net::testing::TestCaTransport;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OutputCapture, TakesBothStreamsAtTheDescriptorLevel) {
    OutputCapture capture;
    std::cout << "cout line" << std::endl;
    std::printf("printf line\n");
    std::cerr << "cerr line\n";
    std::fprintf(stderr, "stderr line\n");
    // write goes past both the C++ and the stdio buffers; 9 is the byte length of "raw line\n".
    ASSERT_EQ(write(STDOUT_FILENO, "raw line\n", 9), 9);
    // The child inherits the redirected descriptors, so its output is captured as well.
    ASSERT_EQ(std::system("echo child line"), 0);
    // After Stop, output such as "after stop" reaches the real stream and must be missing from the
    // capture.
    capture.Stop();
    std::cout << "after stop" << std::endl;

    // The shell's echo ends its line with the platform's line break.
    EXPECT_EQ(capture.StandardOutput(),
              "cout line\nprintf line\nraw line\nchild line" + std::string(platform::LineBreak()));
    EXPECT_EQ(capture.StandardError(), "cerr line\nstderr line\n");
    // Text is all of standard output followed by all of standard error, not interleaved by time.
    EXPECT_EQ(capture.Text(), capture.StandardOutput() + capture.StandardError());
}

TEST(OutputCapture, ReadingStopsTheCapture) {
    OutputCapture capture;
    std::cout << "unflushed";

    // The still buffered "unflushed" is part of the result, so reading takes what cout holds
    // before it ends the capture.
    EXPECT_EQ(capture.StandardOutput(), "unflushed");
    std::cout << "later" << std::endl;
    EXPECT_THAT(capture.Text(), Not(HasSubstr("later")));
}

TEST(TestCertificates, AreMadeOnceAndWrittenAsCaBundle) {
    const TestCertificates& first = TestCertificates::Get();
    const TestCertificates& second = TestCertificates::Get();

    // Both calls return the same object, so the certificates and their key are made once per
    // process.
    EXPECT_EQ(&first, &second);
    EXPECT_THAT(first.CaCertificatePem(), HasSubstr("-----BEGIN CERTIFICATE-----"));
    EXPECT_THAT(first.ServerPrivateKeyPem(), HasSubstr("PRIVATE KEY-----"));
    EXPECT_NE(first.ServerCertificatePem(), first.CaCertificatePem());
    // The bundle file holds exactly the CA certificate, not the server certificate.
    EXPECT_EQ(ReadWholeFile(first.CaBundlePath()), first.CaCertificatePem());
}

TEST(HttpsTestServer, IsTrustedUnderBothNamesOfTheLoopback) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, "hi"); });
    net::HttpClient client(TestCaTransport());

    // The server certificate has to be valid for the IP literal and for the name, or one of these
    // TLS handshakes fails.
    EXPECT_EQ(client.Get("https://127.0.0.1:" + std::to_string(server.Port()) + "/").body, "hi");
    EXPECT_EQ(client.Get("https://localhost:" + std::to_string(server.Port()) + "/").body, "hi");
}

TEST(HttpsTestServer, RecordsRequestsWithCaseInsensitiveHeaders) {
    HttpsTestServer server([](const ReceivedRequest&) { return ScriptedResponse::Text(200, ""); });
    net::HttpClient client(TestCaTransport(), server.Origin());
    net::HttpRequest request;
    request.method = "REPORT";
    request.uri = "/dav/x?depth=1";
    request.headers = {{"X-Repeated", "one"}, {"x-repeated", "two"}, {"X-Case", "Value"}};
    request.body = "payload";

    client.Send(request);

    ASSERT_EQ(server.RequestCount(), 1U);
    const ReceivedRequest received = server.Requests().front();
    EXPECT_EQ(received.method, "REPORT");
    EXPECT_EQ(received.target, "/dav/x?depth=1");
    EXPECT_EQ(received.Path(), "/dav/x");
    EXPECT_EQ(received.Header("x-case"), "Value");
    // Header lookup ignores case, and values of lines repeated in different case are joined with
    // ", " in the order they were sent.
    EXPECT_EQ(received.Header("X-REPEATED"), "one, two");
    // An absent header reads as an empty string.
    EXPECT_EQ(received.Header("X-Absent"), "");
    EXPECT_EQ(received.body, "payload");
}

TEST(HttpsTestServer, AnswersWithoutHandlerOrWithAFailingOne) {
    HttpsTestServer server;
    net::HttpClient client(TestCaTransport(), server.Origin());

    // A server without a handler answers 404.
    EXPECT_EQ(client.Get("/").statusCode, 404);
    // A handler that throws turns into a 500 whose body carries the exception's message.
    server.SetHandler([](const ReceivedRequest&) -> ScriptedResponse { throw std::runtime_error("kaputt"); });
    const net::HttpResponse failed = client.Get("/");
    EXPECT_EQ(failed.statusCode, 500);
    EXPECT_THAT(failed.body, HasSubstr("kaputt"));
}

TEST(HttpsTestServer, ClosesTheConnectionWhenTheResponseSaysSo) {
    HttpsTestServer server([](const ReceivedRequest&) {
        ScriptedResponse response = ScriptedResponse::Text(200, "once");
        response.closeConnection = true;
        return response;
    });
    net::HttpClient client(TestCaTransport(), server.Origin());

    client.Get("/first");
    client.Get("/second");

    // Because each answer closes its connection, the second Get has to connect again, so the
    // server accepts two connections.
    EXPECT_EQ(server.AcceptedConnections(), 2U);
}

} // namespace
} // namespace launcher::testkit
