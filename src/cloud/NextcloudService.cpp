/*
 * Runs the sign-in against the cloud's identity provider and keeps the resulting login state.
 * DoLogin allows one sign-in at a time: it fetches the WebFinger answer and the provider
 * configuration, stores the configuration and client id, and runs the authorization code flow. In
 * that flow a loopback listener receives the browser's redirect, the code is redeemed, the access
 * token becomes the main client's bearer header and the player's name is looked up. Token, name,
 * space id, configuration and client id are read and written only under stateMutex_. Logout
 * revokes the token when it can, and ClearLogin then drops the login-bound state.
 */
#include "cloud/NextcloudService.h"

#include "cloud/AuthorizationRequest.h"
#include "net/HttpLoggingHandler.h"
#include "net/Url.h"
#include "platform/LocalBrowser.h"
#include "protocol/PhotinoMessage.h"

#include <future>
#include <iostream>
#include <thread>
#include <utility>

namespace launcher::cloud {

namespace {
constexpr std::string_view kAuthorizationHeader = "Authorization";

// A caller-supplied opener is kept; only an empty one is replaced by the platform's local browser
// opener.
LoginOptions WithDefaultBrowser(LoginOptions options) {
    if (!options.openBrowser) {
        options.openBrowser = platform::LocalBrowser::OpenBrowser;
    }
    return options;
}

// Clears the login-running flag however DoLogin ends.
class LoginRunningReset {
public:
    explicit LoginRunningReset(std::atomic<bool>& flag) : flag_(flag) {}
    ~LoginRunningReset() { flag_.store(false); }
    LoginRunningReset(const LoginRunningReset&) = delete;
    LoginRunningReset& operator=(const LoginRunningReset&) = delete;

private:
    std::atomic<bool>& flag_;
};

bool IsLoopbackHost(const std::string& host) {
    const bool isIpv4Loopback =
        host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
    return host == "localhost" || host == "[::1]" || host == "::1" || isIpv4Loopback;
}

// What the provider names goes to the player's browser, which opens far more than web pages (files,
// network shares, scripts). Only https is taken, and plain http to this machine for a provider that
// runs beside the launcher. Without an HTTP exchange to fail, a refusal is reported like one.
void RequireWebAuthorizationEndpoint(const OpenIdConfiguration& configuration) {
    // An absent endpoint becomes empty text, which is refused whether it fails to parse or parses
    // without an accepted scheme.
    const auto endpoint = configuration.AuthorizationEndpoint.value_or("");
    bool isWebAddress = false;
    try {
        // A parse error leaves isWebAddress false, so unparsable text is refused on the same path
        // as a wrong scheme.
        const auto parts = net::ParseAbsoluteUri(endpoint);
        isWebAddress = parts.scheme == "https" || (parts.scheme == "http" && IsLoopbackHost(parts.host));
    } catch (const net::UriFormatError&) {
    }
    if (!isWebAddress) {
        throw net::HttpTransportError("Der Authorization-Endpunkt '" + endpoint +
                                      "' ist keine absolute https-Adresse");
    }
}
} // namespace

// webDavClient_ is built from mainClient_, so mainClient_ has to be declared before it for this
// initialization to work. The direct client has no base address and is used for absolute provider
// addresses.
NextcloudService::NextcloudService(const BuildSettings& settings, LoginOptions options, std::stop_token stop)
    : mainClient_(net::MakeLoggingCurlHandler(settings.caBundle), settings.cloudBaseAddress, stop),
      webDavClient_(mainClient_), propfindProperties_(sync::ListingProperties()),
      directClient_(net::MakeCurlTransport(net::TransportOptions{.caBundle = settings.caBundle})),
      options_(WithDefaultBrowser(std::move(options))), stop_(std::move(stop)) {
    mainClient_.SetDefaultHeader("OCS-APIREQUEST", "true");
}

bool NextcloudService::DoLogin(ui::PhotinoWindow& window) {
    // exchange sets the flag and returns its old value. A call made while a sign-in runs only asks
    // the running one to open the browser again and returns false.
    if (loginRunning_.exchange(true)) {
        browserReopen_.store(true);
        return false;
    }
    // Declared after the check above, so a refused second call never clears the flag of the
    // sign-in that is still running.
    const LoginRunningReset reset(loginRunning_);
    try {
        const auto webFinger = FetchWebFinger(window);
        if (!webFinger) {
            return false;
        }
        const auto configuration = FetchOpenIdConfiguration(window, webFinger->OidcIssuer());
        if (!configuration) {
            return false;
        }
        {
            // Configuration and client id are stored before the flow runs, so a Logout from inside
            // the flow can find the revocation endpoint and client id.
            const std::lock_guard lock(stateMutex_);
            providerConfiguration_ = *configuration;
            clientId_ = webFinger->OidcClientId();
        }
        return RunAuthorizationCodeFlow(window, *configuration, *webFinger);
    } catch (const net::HttpError& error) {
        protocol::SendLine(window, "Fehler beim Login: '" + std::string(error.what()) + "'");
        return false;
    }
}

bool NextcloudService::RunAuthorizationCodeFlow(ui::PhotinoWindow& window,
                                                const OpenIdConfiguration& configuration,
                                                const WebFingerResponse& webFinger) {
    // Checked before the listener opens, so a refused endpoint throws without a port ever being
    // bound.
    RequireWebAuthorizationEndpoint(configuration);
    LoopbackListener listener;
    const auto redirectUri = RedirectUriForPort(listener.Port());
    const auto state = CreateRandomToken();
    // State, verifier and nonce are each fresh random tokens. Only the challenge derived from the
    // verifier goes into the URL; the verifier is sent later with the code.
    const auto codeVerifier = CreateRandomToken();
    const auto codeChallenge = ComputeCodeChallenge(codeVerifier);
    const auto nonce = CreateRandomToken();
    const auto authorizationUrl =
        BuildAuthorizationUrl(configuration, webFinger, redirectUri, state, codeChallenge, nonce);

    const auto answer = ReceiveRedirect(window, listener, authorizationUrl);
    // Closed as soon as the wait ends; the waiter thread was already joined inside
    // ReceiveRedirect.
    listener.Close();
    if (!answer) {
        protocol::SendLine(window, "...TIMEOUT - bitte erneut versuchen!");
        return false;
    }
    // An error parameter is handled before the state check, so a refusal is reported with its
    // description even when the state is missing.
    if (const auto error = answer->find("error"); error != answer->end()) {
        const auto description = answer->find("error_description");
        protocol::SendLine(window, "Der Anmeldedienst hat den Login abgelehnt: '" + error->second + "' - '" +
                                       (description == answer->end() ? std::string() : description->second) +
                                       "'");
        return false;
    }
    // A missing or different state means the redirect does not belong to this attempt, and the
    // code is not redeemed.
    if (const auto answeredState = answer->find("state");
        answeredState == answer->end() || answeredState->second != state) {
        protocol::SendLine(
            window,
            "Die Antwort des Anmeldedienstes gehört nicht zu diesem Login-Versuch. Login abgebrochen!");
        return false;
    }
    const auto code = answer->find("code");
    if (code == answer->end()) {
        protocol::SendLine(
            window, "Die Antwort des Anmeldedienstes enthält keinen Authorization Code. Login abgebrochen!");
        return false;
    }

    // The verifier and the same redirect address go with the code, so the token endpoint can match
    // them against the challenge and redirect of the authorization request.
    const auto tokens = RedeemAuthorizationCode(window, configuration, webFinger.OidcClientId(), code->second,
                                                codeVerifier, redirectUri);
    if (!tokens) {
        return false;
    }
    // The token and its bearer header are set before the name lookup; NameOrLogout logs out again
    // when that lookup fails or yields no name.
    SetAccessToken(*tokens->AccessToken);
    const auto name = NameOrLogout(window, configuration, *tokens);
    if (!name) {
        return false;
    }
    protocol::SendLine(window, "Login erfolgreich als '" + *name + "'");
    // Setting topmost and clearing it again brings the window to the front without leaving it
    // pinned there.
    window.SetTopmost(true);
    window.SetTopmost(false);
    return true;
}

std::optional<QueryMap> NextcloudService::ReceiveRedirect(ui::PhotinoWindow& window,
                                                          LoopbackListener& listener,
                                                          const std::string& authorizationUrl) {
    // One deadline bounds both the listener wait on the thread and the browser polling loop below.
    const auto deadline = std::chrono::steady_clock::now() + options_.waitLimit;
    std::promise<std::optional<QueryMap>> promise;
    auto redirect = promise.get_future();
    // Started before the browser is opened, so an early answer is not missed. Leaving this function
    // in any way stops the wait and joins it before the listener goes away.
    std::jthread waiter([&listener, deadline, idleLimit = options_.idleConnectionLimit,
                         promise = std::move(promise)](std::stop_token stop) mutable {
        try {
            // Any exception from the wait, including LoopbackError when the limit fires, is stored
            // in the future and rethrown by redirect.get() on this thread.
            promise.set_value(WaitForRedirect(listener, WaitLimit{deadline, stop}, idleLimit));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    // A launcher shutdown is forwarded to the waiter's own stop source. Declared after waiter,
    // this callback is unregistered before the thread is stopped and joined.
    const std::stop_callback stopWithTheLauncher(stop_, [&waiter] { waiter.request_stop(); });

    protocol::SendLine(window, "Warte darauf, dass sich eingeloggt wurde...");
    // Setting the flag makes the first loop round open the browser, and a concurrent DoLogin call
    // sets it again to reopen the browser.
    browserReopen_.store(true);
    const auto redirectArrived = [&redirect] {
        return redirect.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // When the deadline passes first, get() still blocks until the thread finishes, which it does
    // because its WaitLimit has the same deadline.
    while (!redirectArrived() && std::chrono::steady_clock::now() < deadline) {
        if (browserReopen_.exchange(false)) {
            protocol::SendLine(window, "Rufe den Browser mit folgender URL auf:\n" + authorizationUrl);
            options_.openBrowser(authorizationUrl);
        }
        redirect.wait_for(kBrowserPollInterval);
    }
    return redirect.get();
}

std::optional<std::string> NextcloudService::NameOrLogout(ui::PhotinoWindow& window,
                                                          const OpenIdConfiguration& configuration,
                                                          const TokenResponse& tokens) {
    std::optional<std::string> name;
    // On an HTTP error, Logout revokes and clears the new token before the error is rethrown for
    // DoLogin to report.
    try {
        name = FetchUserName(window, configuration, tokens);
    } catch (const net::HttpError&) {
        // The new token must not stay behind without a name.
        Logout();
        throw;
    }
    {
        const std::lock_guard lock(stateMutex_);
        // The result is stored before the check, so an empty result is written too, and Logout
        // then resets it along with the token.
        userName_ = name;
    }
    if (!name) {
        Logout();
    }
    return name;
}

// Copies endpoint, token and client id under the lock and posts outside it, so the network call
// never holds stateMutex_. Revocation needs all three; without any of them only the local state is
// cleared. A transport failure is logged and the login is still cleared, while any other exception
// clears the login and is rethrown.
void NextcloudService::Logout() {
    std::optional<std::string> revocationEndpoint;
    std::optional<std::string> accessToken;
    std::optional<std::string> clientId;
    {
        const std::lock_guard lock(stateMutex_);
        if (providerConfiguration_) {
            revocationEndpoint = providerConfiguration_->RevocationEndpoint;
        }
        accessToken = accessToken_;
        clientId = clientId_;
    }
    if (revocationEndpoint && accessToken && clientId) {
        try {
            const auto response = directClient_.PostForm(
                *revocationEndpoint,
                {{"token", *accessToken}, {"token_type_hint", "access_token"}, {"client_id", *clientId}});
            // Only the status code is logged; the answer has no effect on clearing the local
            // login.
            std::cout << "Logout Ergebnis: '" << response.statusCode << "'" << std::endl;
        } catch (const net::HttpTransportError& error) {
            std::cerr << "Logout fehlgeschlagen: '" << error.what() << "'" << std::endl;
        } catch (...) {
            ClearLogin();
            throw;
        }
    }
    ClearLogin();
}

void NextcloudService::SetAccessToken(const std::string& accessToken) {
    const std::lock_guard lock(stateMutex_);
    accessToken_ = accessToken;
    // Token and bearer header change together under stateMutex_, just as ClearLogin removes them
    // together.
    mainClient_.SetDefaultHeader(std::string(kAuthorizationHeader), "Bearer " + accessToken);
}

// Provider configuration and client id stay in place; only the token, space id, name and bearer
// header are dropped.
void NextcloudService::ClearLogin() {
    const std::lock_guard lock(stateMutex_);
    accessToken_.reset();
    spaceId_.reset();
    userName_.reset();
    mainClient_.RemoveDefaultHeader(kAuthorizationHeader);
}

// Each accessor returns a copy taken under the lock, so the value stays valid while other threads
// change the state.
std::optional<std::string> NextcloudService::UserName() const {
    const std::lock_guard lock(stateMutex_);
    return userName_;
}

bool NextcloudService::HasAccessToken() const {
    const std::lock_guard lock(stateMutex_);
    return accessToken_.has_value();
}

std::optional<OpenIdConfiguration> NextcloudService::ProviderConfiguration() const {
    const std::lock_guard lock(stateMutex_);
    return providerConfiguration_;
}

std::optional<std::string> NextcloudService::ClientId() const {
    const std::lock_guard lock(stateMutex_);
    return clientId_;
}

std::optional<std::string> NextcloudService::SpaceId() const {
    const std::lock_guard lock(stateMutex_);
    return spaceId_;
}

void NextcloudService::SetSpaceId(std::string spaceId) {
    const std::lock_guard lock(stateMutex_);
    spaceId_ = std::move(spaceId);
}

sync::RemoteListing NextcloudService::FetchWebDavCollection(const std::string& relativePath,
                                                            const std::string& path, bool recurse,
                                                            sync::ListingReporter report,
                                                            std::size_t requestsInFlight) const {
    // Each listing uses the shared WebDAV client and the property set fixed at construction, so
    // concurrent listings send the same PROPFIND properties.
    return sync::RemoteListing(webDavClient_, propfindProperties_, relativePath, path, recurse,
                               std::move(report), {}, requestsInFlight);
}

} // namespace launcher::cloud
