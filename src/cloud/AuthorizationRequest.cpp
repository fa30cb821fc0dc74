/*
 * Builds the parts of an authorization-code sign-in with PKCE: random tokens from OpenSSL, the
 * SHA-256 code challenge, the loopback redirect address, and the authorization URL assembled from
 * the OpenID configuration and the WebFinger response. It also splits the query of the returned
 * redirect into decoded key–value pairs. Binary values are written in URL-safe Base64.
 */
#include "cloud/AuthorizationRequest.h"

#include "common/Base64.h"
#include "net/Url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <utility>

namespace launcher::cloud {

std::string CreateRandomToken() {
    std::array<std::uint8_t, 32> bytes{};
    // 32 bytes from OpenSSL's generator; if it fails, this throws instead of returning a token.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("Die Zufallsquelle des Systems hat keine Zufallszahlen geliefert.");
    }
    return Base64Encode(std::as_bytes(std::span(bytes)), Base64Alphabet::UrlSafe);
}

std::string ComputeCodeChallenge(std::string_view codeVerifier) {
    // The buffer is sized for the largest digest; only the length that EVP_Digest reports, 32 for
    // SHA-256, is encoded.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(codeVerifier.data(), codeVerifier.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
        1) {
        throw std::runtime_error("SHA-256 konnte nicht berechnet werden.");
    }
    return Base64Encode(std::as_bytes(std::span(digest.data(), length)), Base64Alphabet::UrlSafe);
}

std::string RedirectUriForPort(unsigned port) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
}

namespace {
std::string JoinedScopes(const WebFingerResponse& webFinger) {
    auto scopes = webFinger.OidcScopes();
    // With no scopes advertised, kDefaultScopes is used; "openid" is then put first if it is
    // missing, so {"profile","email"} becomes "openid profile email".
    if (scopes.empty()) {
        scopes = kDefaultScopes;
    }
    if (std::find(scopes.begin(), scopes.end(), "openid") == scopes.end()) {
        scopes.insert(scopes.begin(), "openid");
    }
    std::string joined;
    for (const auto& scope : scopes) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += scope;
    }
    return joined;
}
} // namespace

std::string BuildAuthorizationUrl(const OpenIdConfiguration& configuration,
                                  const WebFingerResponse& webFinger, const std::string& redirectUri,
                                  const std::string& state, const std::string& codeChallenge,
                                  const std::string& nonce) {
    const std::array<std::pair<std::string_view, std::string>, 8> parameters{{
        {"response_type", "code"},
        {"client_id", webFinger.OidcClientId()},
        {"redirect_uri", redirectUri},
        {"scope", JoinedScopes(webFinger)},
        {"state", state},
        {"nonce", nonce},
        {"code_challenge", codeChallenge},
        {"code_challenge_method", std::string(kCodeChallengeMethod)},
    }};
    auto url = configuration.AuthorizationEndpoint.value_or("");
    // '&' is used when the endpoint already has a query; otherwise '?'. Every later parameter then
    // uses '&'.
    char separator = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : parameters) {
        url += separator;
        url += name;
        url += '=';
        // Only the values are percent-encoded; the names are fixed literals.
        url += net::PercentEncodeDataString(value);
        separator = '&';
    }
    return url;
}

namespace {
std::string DecodeQueryComponent(std::string_view component) {
    std::string withBlanks(component);
    // '+' becomes a blank before percent-decoding, so "%2B" still decodes to a literal plus.
    std::replace(withBlanks.begin(), withBlanks.end(), '+', ' ');
    return net::PercentDecode(withBlanks);
}
} // namespace

QueryMap ParseQuery(std::string_view query) {
    QueryMap parameters;
    std::size_t start = 0;
    // Using <= lets the last piece, which has no '&' after it, be read; an empty query produces
    // one empty piece and then ends.
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto piece = query.substr(start, end - start);
        // Empty pieces, as in "a=1&&b=2", are skipped. A piece without '=' gets an empty value.
        // For a repeated key, the last value wins.
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            const auto key = piece.substr(0, equals);
            const auto value =
                equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
            parameters.insert_or_assign(DecodeQueryComponent(key), DecodeQueryComponent(value));
        }
        start = end + 1;
    }
    return parameters;
}

} // namespace launcher::cloud
