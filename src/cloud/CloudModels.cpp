/*
 * Gives the helper methods of the cloud's answer records and reads the claims out of an ID token.
 * The WebFinger accessors take the issuer from the links and the client id and scopes from the
 * properties, each falling back to an empty result instead of failing. ReadIdTokenClaims takes the
 * middle dot-separated piece of a token, decodes it with the URL-safe base64 alphabet and reads it
 * as a UserInfoResponse.
 */
#include "cloud/CloudModels.h"

#include "common/Base64.h"
#include "common/Text.h"

#include <algorithm>
#include <iostream>

namespace launcher::cloud {

std::string WebFingerResponse::OidcIssuer() const {
    if (!Links) {
        return {};
    }
    // The first link whose relation matches wins even when its Href is absent, which then gives an
    // empty issuer rather than trying later links.
    for (const auto& link : *Links) {
        if (EqualsIgnoringCase(link.Rel.value_or(""), kIssuerRelation)) {
            return link.Href.value_or("");
        }
    }
    return {};
}

std::string WebFingerResponse::OidcClientId() const {
    const auto value = GetProperty(kClientIdPropertyKey);
    // A number, object or array under the client id key gives an empty id, which discovery treats
    // like a missing one.
    if (!value || !value->is_string()) {
        return {};
    }
    return value->get<std::string>();
}

std::vector<std::string> WebFingerResponse::OidcScopes() const {
    const auto value = GetProperty(kScopesPropertyKey);
    std::vector<std::string> scopes;
    if (!value) {
        return scopes;
    }
    if (value->is_array()) {
        for (const auto& element : *value) {
            if (element.is_string()) {
                scopes.push_back(element.get<std::string>());
            }
        }
    } else if (value->is_string()) {
        // The text is split at single blanks, and empty pieces from leading, trailing or doubled
        // blanks are dropped, so " openid  email" gives "openid" and "email".
        const auto text = value->get<std::string>();
        std::size_t start = 0;
        // Looping while start <= size keeps the last piece after the final blank. When no blank
        // remains, end is clamped to size, and start = size + 1 then ends the loop.
        while (start <= text.size()) {
            const auto end = std::min(text.find(' ', start), text.size());
            const auto piece = Trim(std::string_view(text).substr(start, end - start));
            if (!piece.empty()) {
                scopes.emplace_back(piece);
            }
            start = end + 1;
        }
    }
    return scopes;
}

std::optional<nlohmann::json> WebFingerResponse::GetProperty(std::string_view key) const {
    if (!Properties) {
        return std::nullopt;
    }
    // The key must match exactly, with no case folding, and the result is a copy of the stored
    // JSON value.
    const auto found = Properties->find(std::string(key));
    if (found == Properties->end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> UserInfoResponse::UserName() const {
    if (PreferredUsername) {
        return PreferredUsername;
    }
    if (Email) {
        return Email;
    }
    return Subject;
}

std::optional<UserInfoResponse> ReadIdTokenClaims(const std::optional<std::string>& idToken) {
    if (!idToken) {
        return std::nullopt;
    }
    // The payload is the text between the first and second dot, so "h.p.s" gives "p". With no
    // second dot the payload runs to the end, and a token without any dot gives nothing.
    const auto firstDot = idToken->find('.');
    if (firstDot == std::string::npos) {
        return std::nullopt;
    }
    const auto secondDot = idToken->find('.', firstDot + 1);
    const auto payloadLength = secondDot == std::string::npos ? std::string::npos : secondDot - firstDot - 1;
    const auto payload = std::string_view(*idToken).substr(firstDot + 1, payloadLength);
    try {
        // Only Base64 and JSON read errors are caught and reported; any other exception passes to
        // the caller.
        const auto claims = Base64Decode(payload, Base64Alphabet::UrlSafe);
        return json::Deserialize<UserInfoResponse>(
            std::string_view(reinterpret_cast<const char*>(claims.data()), claims.size()),
            json::Registry::Lean);
    } catch (const Base64Error& error) {
        std::cerr << "ID Token konnte nicht gelesen werden: '" << error.what() << "'" << std::endl;
    } catch (const json::JsonReadError& error) {
        std::cerr << "ID Token konnte nicht gelesen werden: '" << error.what() << "'" << std::endl;
    }
    return std::nullopt;
}

} // namespace launcher::cloud
