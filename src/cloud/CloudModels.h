#pragma once

// The answers of the cloud server and its OpenID Connect provider, read with the lean registry.
//
// Absent, null and empty are kept apart where the sign-in tells them apart: an endpoint or a claim that
// is present with empty text is still present (std::optional holding ""), a JSON null counts as absent.

#include "common/JsonRecords.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::cloud {

// The link relation of OpenID Connect Discovery 1.0 that names the issuer in a WebFinger answer.
inline constexpr std::string_view kIssuerRelation = "http://openid.net/specs/connect/1.0/issuer";
// The OpenCloud server's WebFinger property names for the desktop client's id and scopes.
inline constexpr std::string_view kClientIdPropertyKey = "http://opencloud.eu/ns/oidc/client_id";
inline constexpr std::string_view kScopesPropertyKey = "http://opencloud.eu/ns/oidc/scopes";

struct Link {
    std::optional<std::string> Rel;
    std::optional<std::string> Type;
    std::optional<std::string> Href;
    std::optional<std::map<std::string, std::string>> Titles;
    std::optional<std::map<std::string, nlohmann::json>> Properties;
};

// A JSON resource descriptor (RFC 7033).
struct WebFingerResponse {
    std::optional<std::string> Subject;
    std::optional<std::vector<std::string>> Aliases;
    std::optional<std::map<std::string, nlohmann::json>> Properties;
    std::optional<std::vector<Link>> Links;

    // The Href of the first link whose relation is the issuer relation (letter case ignored); empty
    // when there is none.
    std::string OidcIssuer() const;
    // The client id property when it is a JSON string; empty for any other kind or when absent.
    std::string OidcClientId() const;
    // The scopes property: the string elements of an array, or a string split at blanks; empty
    // otherwise.
    std::vector<std::string> OidcScopes() const;
    // The property under exactly this key, or nothing when there is no such property.
    std::optional<nlohmann::json> GetProperty(std::string_view key) const;
};

// The provider's configuration document (OpenID Connect Discovery 1.0).
struct OpenIdConfiguration {
    std::optional<std::string> Issuer;
    std::optional<std::string> AuthorizationEndpoint;
    std::optional<std::string> TokenEndpoint;
    std::optional<std::string> UserInfoEndpoint;
    std::optional<std::string> RevocationEndpoint;
    std::optional<std::string> EndSessionEndpoint;
    std::optional<std::vector<std::string>> ScopesSupported;
    std::optional<std::vector<std::string>> CodeChallengeMethodsSupported;

    bool operator==(const OpenIdConfiguration&) const = default;
};

// The token endpoint's answer, success or error.
struct TokenResponse {
    std::optional<std::string> AccessToken;
    std::optional<std::string> TokenType;
    std::optional<std::int32_t> ExpiresIn;
    std::optional<std::string> RefreshToken;
    std::optional<std::string> IdToken;
    std::optional<std::string> Scope;
    std::optional<std::string> Error;
    std::optional<std::string> ErrorDescription;
};

// The claims of an ID token's payload or the userinfo endpoint's answer.
struct UserInfoResponse {
    std::optional<std::string> Subject;
    std::optional<std::string> PreferredUsername;
    std::optional<std::string> Name;
    std::optional<std::string> Email;

    // preferred_username, else email, else sub; a claim present with empty text counts. Name never.
    std::optional<std::string> UserName() const;
};

// The claims of a JWT's payload, read only to name the player (signature and other claims are not
// examined). Nothing for an absent or malformed token; an unreadable payload is reported on standard
// error.
std::optional<UserInfoResponse> ReadIdTokenClaims(const std::optional<std::string>& idToken);

// One space of the Graph-style drives list.
struct Drive {
    std::optional<std::string> Id;
    std::optional<std::string> Name;
    std::optional<std::string> DriveType;
    std::optional<std::string> DriveAlias;
};

struct DrivesResponse {
    std::optional<std::vector<Drive>> Value;
};

} // namespace launcher::cloud

template <> struct launcher::json::RecordFields<launcher::cloud::Link> {
    using M = launcher::cloud::Link;
    static constexpr auto fields =
        std::make_tuple(Field{"Rel", &M::Rel}, Field{"Type", &M::Type}, Field{"Href", &M::Href},
                        Field{"Titles", &M::Titles}, Field{"Properties", &M::Properties});
};

template <> struct launcher::json::RecordFields<launcher::cloud::WebFingerResponse> {
    using M = launcher::cloud::WebFingerResponse;
    static constexpr auto fields =
        std::make_tuple(Field{"Subject", &M::Subject}, Field{"Aliases", &M::Aliases},
                        Field{"Properties", &M::Properties}, Field{"Links", &M::Links});
};

template <> struct launcher::json::RecordFields<launcher::cloud::OpenIdConfiguration> {
    using M = launcher::cloud::OpenIdConfiguration;
    static constexpr auto fields = std::make_tuple(
        Field{"issuer", &M::Issuer}, Field{"authorization_endpoint", &M::AuthorizationEndpoint},
        Field{"token_endpoint", &M::TokenEndpoint}, Field{"userinfo_endpoint", &M::UserInfoEndpoint},
        Field{"revocation_endpoint", &M::RevocationEndpoint},
        Field{"end_session_endpoint", &M::EndSessionEndpoint}, Field{"scopes_supported", &M::ScopesSupported},
        Field{"code_challenge_methods_supported", &M::CodeChallengeMethodsSupported});
};

template <> struct launcher::json::RecordFields<launcher::cloud::TokenResponse> {
    using M = launcher::cloud::TokenResponse;
    static constexpr auto fields =
        std::make_tuple(Field{"access_token", &M::AccessToken}, Field{"token_type", &M::TokenType},
                        Field{"expires_in", &M::ExpiresIn}, Field{"refresh_token", &M::RefreshToken},
                        Field{"id_token", &M::IdToken}, Field{"scope", &M::Scope}, Field{"error", &M::Error},
                        Field{"error_description", &M::ErrorDescription});
};

template <> struct launcher::json::RecordFields<launcher::cloud::UserInfoResponse> {
    using M = launcher::cloud::UserInfoResponse;
    static constexpr auto fields =
        std::make_tuple(Field{"sub", &M::Subject}, Field{"preferred_username", &M::PreferredUsername},
                        Field{"name", &M::Name}, Field{"email", &M::Email});
};

template <> struct launcher::json::RecordFields<launcher::cloud::Drive> {
    using M = launcher::cloud::Drive;
    static constexpr auto fields =
        std::make_tuple(Field{"Id", &M::Id}, Field{"Name", &M::Name}, Field{"DriveType", &M::DriveType},
                        Field{"DriveAlias", &M::DriveAlias});
};

template <> struct launcher::json::RecordFields<launcher::cloud::DrivesResponse> {
    using M = launcher::cloud::DrivesResponse;
    static constexpr auto fields = std::make_tuple(Field{"Value", &M::Value});
};
