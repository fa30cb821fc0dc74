#pragma once

// The pieces of one authorization code request with PKCE (RFC 7636, S256) and of its answer on the
// loopback redirect.

#include "cloud/CloudModels.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::cloud {

// Scopes asked for when the cloud names none.
inline const std::vector<std::string> kDefaultScopes{"openid", "profile", "email"};
inline constexpr std::string_view kCodeChallengeMethod = "S256";
inline constexpr std::string_view kCallbackPath = "/oidc/callback";

// 32 bytes from OpenSSL's cryptographic random source as base64url without padding (43 characters).
// Throws std::runtime_error when the random source fails.
std::string CreateRandomToken();

// base64url (no padding) of the SHA-256 of the verifier's ASCII bytes.
std::string ComputeCodeChallenge(std::string_view codeVerifier);

// "http://127.0.0.1:<port>/oidc/callback"
std::string RedirectUriForPort(unsigned port);

// The authorization endpoint with the request's parameters appended (after "&" when the endpoint already
// has a query). The scopes are the cloud's or the defaults, with "openid" put in front when missing.
std::string BuildAuthorizationUrl(const OpenIdConfiguration& configuration,
                                  const WebFingerResponse& webFinger, const std::string& redirectUri,
                                  const std::string& state, const std::string& codeChallenge,
                                  const std::string& nonce);

using QueryMap = std::map<std::string, std::string>;

// The parameters of a query (the text after "?"): "+" is a blank, %XX escapes are decoded, a piece
// without "=" is a key with empty value, a later key replaces an earlier one.
QueryMap ParseQuery(std::string_view query);

} // namespace launcher::cloud
