/*
 * Provides test doubles for the cloud login flow. FakeCloud runs an HTTPS test server whose
 * handler looks up each request's path in a mutex-guarded route map. The map is preloaded with
 * WebFinger, provider document, token, userinfo and revocation answers, which tests may replace
 * before reading back the recorded requests. AuthorizationRequestSeen pulls the redirect URI,
 * state and loopback port out of the URL the launcher gave the browser. BrowserConnection and the
 * free helpers play that browser against the port over a raw loopback socket, and every send and
 * read is bounded by a deadline.
 */
#include "CloudTestSupport.h"

#include "common/Base64.h"

#include <stdexcept>
#include <system_error>

namespace launcher::cloud::test {

// The result is header.payload.signature, with the header and payload JSON texts in URL-safe
// Base64; the third segment is a fixed Base64 text, not a signature computed over the first two.
std::string MakeIdToken(const nlohmann::json& payload) {
    const auto encoded = [](const std::string& text) {
        return Base64Encode(std::as_bytes(std::span(text)), Base64Alphabet::UrlSafe);
    };
    const std::string header = R"({"alg":"RS256","typ":"JWT"})";
    return encoded(header) + "." + encoded(payload.dump()) + ".c2lnbmF0dXJl";
}

// Members are built in declaration order (mutex_, routes_, then server_), so the map and its lock
// exist before the server gets a handler that calls Answer.
FakeCloud::FakeCloud()
    : server_([this](const testkit::ReceivedRequest& request) { return Answer(request); }) {
    SetJson("/.well-known/webfinger", DefaultWebFinger(Issuer()));
    SetJson("/idp/.well-known/openid-configuration", DefaultConfiguration());
    // The ID token names "Alrik" while userinfo below names "Alrik vom Userinfo", so a test can
    // tell which of the two answers a user name came from.
    SetJson("/idp/token", {{"access_token", kAccessToken},
                           {"token_type", "Bearer"},
                           {"expires_in", 300},
                           {"id_token", MakeIdToken({{"sub", "s-1"}, {"preferred_username", "Alrik"}})}});
    SetJson("/idp/userinfo", {{"sub", "s-1"}, {"preferred_username", "Alrik vom Userinfo"}});
    SetRoute("/idp/revoke", testkit::ScriptedResponse::Text(200, ""));
}

// Points the launcher at this server and at the test server's CA bundle, so its HTTPS checks
// accept the test certificate.
BuildSettings FakeCloud::Settings() const {
    BuildSettings settings;
    settings.cloudBaseAddress = Origin();
    settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
    return settings;
}

nlohmann::json FakeCloud::DefaultWebFinger(const std::string& issuer) {
    return {
        {"subject", "acct:launcher"},
        {"links", nlohmann::json::array({{{"rel", kIssuerRelation}, {"href", issuer}}})},
        {"properties", {{kClientIdPropertyKey, kClientId}, {kScopesPropertyKey, "openid profile email"}}}};
}

// Every endpoint is derived from Issuer(), so for example token_endpoint <origin>/idp/token lands
// on the route the constructor set.
nlohmann::json FakeCloud::DefaultConfiguration() const {
    return {{"issuer", Issuer()},
            {"authorization_endpoint", Issuer() + "/auth"},
            {"token_endpoint", Issuer() + "/token"},
            {"userinfo_endpoint", Issuer() + "/userinfo"},
            {"revocation_endpoint", Issuer() + "/revoke"},
            {"end_session_endpoint", Issuer() + "/logout"},
            {"scopes_supported", {"openid", "profile", "email"}},
            {"code_challenge_methods_supported", {"S256"}}};
}

// Answer reads the map from the server's handler, hence the lock; insert_or_assign replaces a
// route already set for the same path.
void FakeCloud::SetRoute(const std::string& path, testkit::ScriptedResponse response) {
    const std::lock_guard lock(mutex_);
    routes_.insert_or_assign(path, std::move(response));
}

void FakeCloud::SetJson(const std::string& path, const nlohmann::json& body, int status) {
    SetRoute(path, testkit::ScriptedResponse::Json(status, body.dump()));
}

// Starts from the defaults rather than from the current route, so a second patch replaces the
// first instead of adding to it.
void FakeCloud::PatchConfiguration(const nlohmann::json& patch) {
    auto document = DefaultConfiguration();
    document.merge_patch(patch);
    SetJson("/idp/.well-known/openid-configuration", document);
}

std::vector<testkit::ReceivedRequest> FakeCloud::RequestsTo(const std::string& path) const {
    std::vector<testkit::ReceivedRequest> matching;
    // Requests() returns a fresh vector, so moving matching entries out leaves the server's own
    // record untouched; paths are compared exactly.
    for (auto& request : server_.Requests()) {
        if (request.Path() == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

// Returns a copy of the scripted response, so nothing refers into the map once the lock is
// released; unknown paths get 200 with "{}".
testkit::ScriptedResponse FakeCloud::Answer(const testkit::ReceivedRequest& request) {
    const std::lock_guard lock(mutex_);
    const auto route = routes_.find(request.Path());
    if (route != routes_.end()) {
        return route->second;
    }
    return testkit::ScriptedResponse::Json(200, "{}");
}

AuthorizationRequestSeen AuthorizationRequestSeen::FromUrl(const std::string& url) {
    AuthorizationRequestSeen seen;
    seen.url = url;
    const auto query = url.find('?');
    if (query != std::string::npos) {
        seen.parameters = ParseQuery(std::string_view(url).substr(query + 1));
    }
    seen.redirectUri = seen.parameters["redirect_uri"];
    seen.state = seen.parameters["state"];
    const std::string prefix = "http://127.0.0.1:";
    if (seen.redirectUri.starts_with(prefix)) {
        seen.port = static_cast<std::uint16_t>(std::stoi(seen.redirectUri.substr(prefix.size())));
    }
    return seen;
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the socket until the deadline; false when the time ran out.
bool WaitUntil(platform::SocketHandle socket, bool forWriting, Clock::time_point deadline) {
    // The remaining time is recomputed each pass, so repeated wakeups without readiness still end
    // at the deadline. A socket marked failed also counts as ready, so the caller's next send or
    // receive reports the error.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        platform::SocketWait wait{socket, forWriting};
        if (const auto error = platform::WaitForSockets(std::span(&wait, 1), left)) {
            throw std::system_error(error, "waiting for the listener");
        }
        if (wait.ready || wait.failed) {
            return true;
        }
    }
}

// Bounds a whole Send call, not each partial write.
constexpr auto kSendLimit = std::chrono::seconds(30);

} // namespace

BrowserConnection::BrowserConnection(std::uint16_t port) : socket_(platform::ConnectToLoopback(port)) {}

// Writes may be partial, so the loop drops what was taken and sends the rest. On WouldBlock it
// waits for writability against one deadline set at the start.
void BrowserConnection::Send(std::string_view bytes) {
    const auto deadline = Clock::now() + kSendLimit;
    while (!bytes.empty()) {
        const auto sent = platform::SendSome(socket_.Handle(), bytes);
        if (sent.state == platform::TransferState::Failed) {
            throw std::system_error(sent.error, "send");
        }
        if (sent.state == platform::TransferState::WouldBlock &&
            !WaitUntil(socket_.Handle(), true, deadline)) {
            throw std::runtime_error("the listener took nothing more for " +
                                     std::to_string(kSendLimit.count()) + " s");
        }
        bytes.remove_prefix(sent.count);
    }
}

// Collects chunks until the listener closes its side. The deadline covers the whole read, and each
// error message carries the bytes received so far.
std::string BrowserConnection::ReadToEnd(std::chrono::milliseconds limit) {
    std::string answer;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        char chunk[4096];
        const auto received = platform::ReceiveSome(socket_.Handle(), chunk);
        switch (received.state) {
        case platform::TransferState::PeerClosed:
            return answer;
        case platform::TransferState::Moved:
            answer.append(chunk, received.count);
            break;
        case platform::TransferState::Failed:
            throw std::runtime_error("recv failed: " + received.error.message() + "; got so far: " + answer);
        case platform::TransferState::WouldBlock:
            if (!WaitUntil(socket_.Handle(), false, deadline)) {
                throw std::runtime_error("the listener did not end the answer; got so far: " + answer);
            }
            break;
        }
    }
}

void BrowserConnection::EndSending() {
    platform::EndSending(socket_.Handle());
}

void BrowserConnection::Reset() {
    platform::CloseWithReset(socket_);
}

// Asks for keep-alive like a real browser, so ReadToEnd returns only if the listener closes the
// connection on its own.
std::string BrowserRequest(std::uint16_t port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: text/html,application/xhtml+xml\r\n"
           "Accept-Language: de-DE,de;q=0.9\r\nConnection: keep-alive\r\n\r\n";
}

std::string BrowserGet(std::uint16_t port, const std::string& target) {
    BrowserConnection connection(port);
    connection.Send(BrowserRequest(port, target));
    return connection.ReadToEnd();
}

// The connected socket is a temporary and is dropped at once. System errors other than a refused
// connection return false, and other exceptions propagate.
bool ConnectionRefused(std::uint16_t port) {
    try {
        platform::ConnectToLoopback(port);
        return false;
    } catch (const std::system_error& error) {
        return platform::IsConnectionRefused(error.code());
    }
}

// Everything after the first blank line; an answer without that separator yields an empty string.
std::string PageBody(std::string_view answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

} // namespace launcher::cloud::test
