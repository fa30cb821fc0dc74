#pragma once

// The one object through which the launcher talks to the game world's cloud server and the OpenID
// Connect provider it names: sign-in, tokens, user name and logout.
//
// Threading: DoLogin and Logout may be called from any thread. One sign-in runs at a time;
// a DoLogin while another waits for the browser only makes the running one reopen the browser. The
// login state is guarded by one lock; the access token and the bearer header of the main client are
// set and removed together under it.

#include "cloud/CloudModels.h"
#include "cloud/RedirectReceiver.h"
#include "common/BuildSettings.h"
#include "net/HttpClient.h"
#include "net/WebDavClient.h"
#include "sync/ClientUpdateRun.h"
#include "sync/RemoteListing.h"
#include "ui/PhotinoWindow.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace launcher::cloud {

struct LoginOptions {
    // Opens the authorization URL in the player's browser.
    std::function<void(const std::string& url)> openBrowser{};
    // How long a sign-in waits for the browser's answer.
    std::chrono::milliseconds waitLimit = std::chrono::minutes(10);
    // How long a loopback connection may stay without a complete request line.
    std::chrono::milliseconds idleConnectionLimit = kDefaultIdleConnectionLimit;
};

class NextcloudService {
public:
    // The platform named in the WebFinger query.
    static constexpr std::string_view kPlatform = "desktop";
    // How often the sign-in looks whether the browser must be opened again.
    static constexpr std::chrono::seconds kBrowserPollInterval{1};

    // Without an opener in the options the system browser is used. A stop request on the token ends a
    // running wait for the browser at once and cancels the requests of sign-ins and of the main client;
    // sign-ins started afterwards end the same way. Logout is not affected: it is what runs after the
    // launcher's stop.
    explicit NextcloudService(const BuildSettings& settings, LoginOptions options = {},
                              std::stop_token stop = {});
    NextcloudService(const NextcloudService&) = delete;
    NextcloudService& operator=(const NextcloudService&) = delete;

    // Signs the player in: discovery, the browser step and the tokens. True when the player is logged
    // in and named; false with the reason sent as a line. A failed HTTP exchange or time-out is reported
    // as a line too; other failures pass through.
    bool DoLogin(ui::PhotinoWindow& window);

    // Revokes the access token where the provider allows it and clears the login, whatever the
    // revocation's outcome. A revocation that times out passes through after the clearing.
    void Logout();

    // The steps of DoLogin.
    std::optional<WebFingerResponse> FetchWebFinger(ui::PhotinoWindow& window);
    std::optional<OpenIdConfiguration> FetchOpenIdConfiguration(ui::PhotinoWindow& window,
                                                                const std::string& issuer);
    bool RunAuthorizationCodeFlow(ui::PhotinoWindow& window, const OpenIdConfiguration& configuration,
                                  const WebFingerResponse& webFinger);
    std::optional<TokenResponse> RedeemAuthorizationCode(ui::PhotinoWindow& window,
                                                         const OpenIdConfiguration& configuration,
                                                         const std::string& clientId, const std::string& code,
                                                         const std::string& codeVerifier,
                                                         const std::string& redirectUri);
    std::optional<std::string> FetchUserName(ui::PhotinoWindow& window,
                                             const OpenIdConfiguration& configuration,
                                             const TokenResponse& tokens);

    // The game client's files. The project space that holds them, found by name (letter case ignored)
    // and remembered until logout.
    static constexpr std::string_view kClientSpaceName = "+client";
    std::optional<std::string> FetchWebdavSpaceId(ui::PhotinoWindow& window);
    // "/dav/spaces/" + the space's identifier + suffix; nothing when the space is not found.
    std::optional<std::string> FetchSpacePath(ui::PhotinoWindow& window, const std::string& suffix);

    // Brings the client folder to the state of the game world's cloud folder: downloads what is missing
    // or differs (on as many workers as there are processors), then moves local files that the cloud no
    // longer holds into "REMOVED". Ends quietly when the space is not found; a game folder the cloud
    // cannot list, a listing beyond its limits (ListingError), or a failure of a listing, download or
    // file stops taking files, lets the running ones finish and is thrown; nothing is moved then.
    // checks: the index of verified files and whether every file is hashed anyway.
    void UpdateClientFiles(ui::PhotinoWindow& window, const std::filesystem::path& ultimaOnlineFolder,
                           sync::LocalFileChecks checks = {});

    // The files of the collection at path (a path on the cloud server or a listed href) and, with recurse,
    // of its subcollections; relativePath is the collection's folder below the listed root. Lazy: nothing
    // is requested before the first Next. What the listing passes over is told to report (standard error
    // without one). requestsInFlight: how many subfolders may be asked for ahead of the consumer.
    sync::RemoteListing FetchWebDavCollection(const std::string& relativePath, const std::string& path,
                                              bool recurse, sync::ListingReporter report = {},
                                              std::size_t requestsInFlight = 1) const;

    // The login state.
    std::optional<std::string> UserName() const;
    bool HasAccessToken() const;
    std::optional<OpenIdConfiguration> ProviderConfiguration() const;
    std::optional<std::string> ClientId() const;
    std::optional<std::string> SpaceId() const;
    void SetSpaceId(std::string spaceId);

    // Base address = cloud base address, "OCS-APIREQUEST: true", bearer authorization while logged in,
    // every request dumped to standard output.
    net::HttpClient& MainClient() { return mainClient_; }
    // For the provider's absolute addresses: no base address, no default headers, no dump.
    net::HttpClient& DirectClient() { return directClient_; }

private:
    std::optional<QueryMap> ReceiveRedirect(ui::PhotinoWindow& window, LoopbackListener& listener,
                                            const std::string& authorizationUrl);
    std::optional<std::string> NameOrLogout(ui::PhotinoWindow& window,
                                            const OpenIdConfiguration& configuration,
                                            const TokenResponse& tokens);
    void SetAccessToken(const std::string& accessToken);
    void ClearLogin();

    net::HttpClient mainClient_;
    net::WebDavClient webDavClient_;
    // What every listing asks for, built once.
    std::vector<net::XmlName> propfindProperties_;
    net::HttpClient directClient_;
    LoginOptions options_;
    std::stop_token stop_;

    mutable std::mutex stateMutex_;
    std::optional<OpenIdConfiguration> providerConfiguration_;
    std::optional<std::string> clientId_;
    std::optional<std::string> accessToken_;
    std::optional<std::string> spaceId_;
    std::optional<std::string> userName_;
    std::atomic<bool> loginRunning_{false};
    std::atomic<bool> browserReopen_{false};
};

} // namespace launcher::cloud
