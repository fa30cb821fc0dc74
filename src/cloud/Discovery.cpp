// Server discovery: the cloud's WebFinger answer names the provider and the client id, the provider's
// configuration document names the endpoints.

#include "cloud/NextcloudService.h"
#include "cloud/ReadJson.h"
#include "common/Text.h"
#include "net/Url.h"
#include "protocol/PhotinoMessage.h"

#include <algorithm>

namespace launcher::cloud {

// Asks the cloud which issuer and client id to use for this platform, naming the cloud's scheme
// and authority as the resource. It fails, after telling the window, on an unsuccessful status or
// an unreadable answer, and also when the issuer or client id is missing or empty. So a returned
// answer always has both.
std::optional<WebFingerResponse> NextcloudService::FetchWebFinger(ui::PhotinoWindow& window) {
    const auto resource = net::SchemeAndAuthority(mainClient_.BaseAddress());
    const auto target = "/.well-known/webfinger?resource=" + net::PercentEncodeDataString(resource) +
                        "&rel=" + net::PercentEncodeDataString(kIssuerRelation) +
                        "&platform=" + std::string(kPlatform);
    // The target is relative and goes to the main client's base address, the cloud itself.
    const auto response = mainClient_.Get(target);
    if (!response.IsSuccessStatusCode()) {
        protocol::SendLine(window, "Fehler bei der Kontaktaufnahme zu Nextcloud: " + response.method + " '" +
                                       response.requestUri + "' - '" + response.reasonPhrase + "'");
        return std::nullopt;
    }
    auto answer = ReadJson<WebFingerResponse>(window, response);
    if (!answer) {
        return std::nullopt;
    }
    // A present but empty issuer fails just like an absent one, because OidcIssuer returns empty
    // text for both.
    if (answer->OidcIssuer().empty()) {
        protocol::SendLine(window, "Die Cloud '" + resource +
                                       "' nennt keinen OIDC Issuer. Bitte den Serverbetreiber informieren!");
        return std::nullopt;
    }
    if (answer->OidcClientId().empty()) {
        // The message names the server setting whose name is built from the upper-cased platform
        // name.
        protocol::SendLine(
            window, "Die Cloud '" + resource + "' nennt keine OIDC Client ID für die Plattform '" +
                        std::string(kPlatform) + "'. Bitte den Serverbetreiber informieren (WEBFINGER_" +
                        UpperAscii(kPlatform) + "_OIDC_CLIENT_ID)!");
        return std::nullopt;
    }
    return answer;
}

// Fetches the provider's configuration document for the issuer and accepts it only when it names
// that same issuer and both the authorization and token endpoints. A missing S256 method only
// gives a warning.
std::optional<OpenIdConfiguration> NextcloudService::FetchOpenIdConfiguration(ui::PhotinoWindow& window,
                                                                              const std::string& issuer) {
    // The issuer is given exactly one trailing slash before resolving, so under standard URI
    // resolution its last path segment is kept: issuers ending in "/realms/x" and "/realms/x/"
    // both lead to "/realms/x/.well-known/openid-configuration".
    const auto documentAddress =
        net::ResolveUri(WithoutTrailingSlashes(issuer) + "/", ".well-known/openid-configuration");
    // The full absolute address goes to the direct client with the stop token, since the main
    // client is tied to the cloud's base address.
    const auto response = directClient_.Get(documentAddress, stop_);
    if (!response.IsSuccessStatusCode()) {
        protocol::SendLine(window, "Der Anmeldedienst '" + documentAddress + "' antwortet nicht: '" +
                                       response.reasonPhrase + "'");
        return std::nullopt;
    }
    auto document = ReadJson<OpenIdConfiguration>(window, response);
    if (!document) {
        return std::nullopt;
    }
    // The comparison ignores trailing slashes on both sides, and a document without an issuer
    // fails too.
    if (!document->Issuer || WithoutTrailingSlashes(*document->Issuer) != WithoutTrailingSlashes(issuer)) {
        protocol::SendLine(window, "Der Anmeldedienst '" + document->Issuer.value_or("") +
                                       "' passt nicht zum erwarteten Issuer '" + issuer +
                                       "'. Login abgebrochen!");
        return std::nullopt;
    }
    // The code flow needs both of these endpoints; userinfo, revocation and end-session may be
    // absent.
    if (!document->AuthorizationEndpoint || !document->TokenEndpoint) {
        protocol::SendLine(window,
                           "Der Anmeldedienst '" + issuer +
                               "' nennt keinen Authorization- oder Token-Endpunkt. Login abgebrochen!");
        return std::nullopt;
    }
    const auto& methods = document->CodeChallengeMethodsSupported;
    // An absent method list counts as no statement. Only a list lacking "S256" gives the warning,
    // and the document is still returned.
    if (methods && std::find(methods->begin(), methods->end(), "S256") == methods->end()) {
        protocol::SendLine(
            window, "Der Anmeldedienst '" + issuer +
                        "' unterstützt laut eigener Angabe kein PKCE mit S256 - der Login wird vermutlich "
                        "fehlschlagen.");
    }
    return document;
}

} // namespace launcher::cloud
