// Redeeming the authorization code and naming the player.

#include "cloud/NextcloudService.h"
#include "cloud/ReadJson.h"
#include "protocol/PhotinoMessage.h"

namespace launcher::cloud {

std::optional<TokenResponse>
NextcloudService::RedeemAuthorizationCode(ui::PhotinoWindow& window, const OpenIdConfiguration& configuration,
                                          const std::string& clientId, const std::string& code,
                                          const std::string& codeVerifier, const std::string& redirectUri) {
    const auto response = directClient_.PostForm(configuration.TokenEndpoint.value_or(""),
                                                 {{"grant_type", "authorization_code"},
                                                  {"code", code},
                                                  {"redirect_uri", redirectUri},
                                                  {"client_id", clientId},
                                                  {"code_verifier", codeVerifier}},
                                                 stop_);
    // An error answer (status 400 with error members) is read like a success.
    auto answer = ReadJson<TokenResponse>(window, response);
    if (!answer || answer->AccessToken.value_or("").empty()) {
        const bool namesError = answer && !answer->Error.value_or("").empty();
        const auto error = namesError ? *answer->Error : response.reasonPhrase;
        const auto description = answer ? answer->ErrorDescription.value_or("") : std::string();
        protocol::SendLine(window, "Der Anmeldedienst hat keinen Access Token ausgestellt: '" + error +
                                       "' - '" + description + "'");
        return std::nullopt;
    }
    return answer;
}

std::optional<std::string> NextcloudService::FetchUserName(ui::PhotinoWindow& window,
                                                           const OpenIdConfiguration& configuration,
                                                           const TokenResponse& tokens) {
    if (const auto claims = ReadIdTokenClaims(tokens.IdToken)) {
        if (auto name = claims->UserName()) {
            return name;
        }
    }
    if (!configuration.UserInfoEndpoint) {
        protocol::SendLine(window, "Der Anmeldedienst nennt weder einen Benutzernamen im ID Token noch einen "
                                   "Userinfo-Endpunkt. Login abgebrochen!");
        return std::nullopt;
    }
    const auto response = directClient_.Send(net::HttpRequest{
        .method = "GET",
        .uri = *configuration.UserInfoEndpoint,
        .headers = {{"Authorization", "Bearer " + tokens.AccessToken.value_or("")}},
        .body = std::nullopt,
        .cancellation = stop_,
    });
    if (!response.IsSuccessStatusCode()) {
        protocol::SendLine(window,
                           "Der Benutzername konnte nicht abgefragt werden: '" + response.reasonPhrase + "'");
        return std::nullopt;
    }
    const auto userInfo = ReadJson<UserInfoResponse>(window, response);
    auto name = userInfo ? userInfo->UserName() : std::nullopt;
    if (!name) {
        protocol::SendLine(window, "Der Anmeldedienst nennt keinen Benutzernamen. Login abgebrochen!");
    }
    return name;
}

} // namespace launcher::cloud
