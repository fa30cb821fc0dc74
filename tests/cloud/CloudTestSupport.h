#pragma once

// A scripted cloud server with its OpenID Connect provider on one HTTPS test server, and a scripted
// browser that talks to the launcher's loopback listener the way a browser does.

#include "cloud/AuthorizationRequest.h"
#include "common/BuildSettings.h"
#include "platform/Sockets.h"
#include "testkit/HttpsTestServer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace launcher::cloud::test {

inline constexpr std::string_view kClientId = "varnholm-desktop";
inline constexpr std::string_view kAccessToken = "geheim-AccessToken-4711";

// A compact JWT whose payload is the given JSON; header and signature are never looked at.
std::string MakeIdToken(const nlohmann::json& payload);

// Answers by request path; every route can be replaced by a test. Defaults: a WebFinger answer naming
// the issuer <origin>/idp and the client id, a provider document with all endpoints and S256, a token
// answer with an ID token naming "Alrik", a userinfo answer, a revocation endpoint answering 200, and
// "{}" for any other path.
class FakeCloud {
public:
    FakeCloud();

    std::string Origin() const { return server_.Origin(); }
    std::string Issuer() const { return Origin() + "/idp"; }
    BuildSettings Settings() const;

    void SetRoute(const std::string& path, testkit::ScriptedResponse response);
    void SetJson(const std::string& path, const nlohmann::json& body, int status = 200);
    // The provider document of the defaults with some members changed (null removes a member).
    void PatchConfiguration(const nlohmann::json& patch);

    std::vector<testkit::ReceivedRequest> Requests() const { return server_.Requests(); }
    std::vector<testkit::ReceivedRequest> RequestsTo(const std::string& path) const;

    static nlohmann::json DefaultWebFinger(const std::string& issuer);
    nlohmann::json DefaultConfiguration() const;

private:
    testkit::ScriptedResponse Answer(const testkit::ReceivedRequest& request);

    mutable std::mutex mutex_;
    std::map<std::string, testkit::ScriptedResponse> routes_;
    testkit::HttpsTestServer server_;
};

// What the launcher handed to the browser.
struct AuthorizationRequestSeen {
    std::string url;
    QueryMap parameters; // of the URL's query
    std::string redirectUri;
    std::uint16_t port = 0;
    std::string state;

    static AuthorizationRequestSeen FromUrl(const std::string& url);
};

// A TCP connection to the loopback listener.
class BrowserConnection {
public:
    explicit BrowserConnection(std::uint16_t port);

    void Send(std::string_view bytes);
    // Everything until the listener closes the connection (bounded, so a broken listener fails the
    // test instead of hanging it).
    std::string ReadToEnd(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Ends the sending direction; the connection stays open for the answer.
    void EndSending();
    // Closes with a reset instead of an orderly end.
    void Reset();

private:
    platform::Socket socket_;
};

// A GET of the target as a browser sends it, and the listener's whole answer.
std::string BrowserGet(std::uint16_t port, const std::string& target);
std::string BrowserRequest(std::uint16_t port, const std::string& target);

// True when nothing listens on the port any more.
bool ConnectionRefused(std::uint16_t port);

// The answer a browser receives for the page with the status and text.
std::string PageBody(std::string_view answer);

} // namespace launcher::cloud::test
