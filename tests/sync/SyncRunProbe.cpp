// One client update run in a process of its own, for the tests of two runs on one client folder:
//
//     sync_run_probe <cloud origin> <CA bundle> <cloud folder path> <client folder>
//
// Prints every line the run sent to the page, one per line, and "Fehler: <text>" when the run failed.

#include "net/HttpClient.h"
#include "net/WebDavClient.h"
#include "platform/PathText.h"
#include "sync/ClientUpdateRun.h"
#include "testkit/FakeWindow.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    using namespace launcher;
    const auto arguments = platform::Utf8Arguments(argc, argv);
    if (arguments.size() != 5) {
        std::cerr << "sync_run_probe <origin> <ca bundle> <cloud folder path> <client folder>\n";
        return 2;
    }
    net::HttpClient client(net::MakeCurlTransport(net::TransportOptions{.caBundle = arguments[2]}),
                           arguments[1]);
    const net::WebDavClient webDav(client);
    const auto properties = sync::ListingProperties();
    testkit::FakeWindow window;
    int exitCode = 0;
    try {
        const auto listing = [&](const std::string& path, sync::ListingReporter report,
                                 std::size_t requestsInFlight) {
            return sync::RemoteListing(webDav, properties, "", path, true, std::move(report), {},
                                       requestsInFlight);
        };
        sync::ClientUpdateRun(window, webDav, listing, {})
            .Run(arguments[3], platform::PathFromUtf8(arguments[4]));
    } catch (const std::exception& failure) {
        std::cout << "Fehler: " << failure.what() << "\n";
        exitCode = 1;
    }
    for (const auto& line : window.SentLines()) {
        std::cout << line << "\n";
    }
    return exitCode;
}
