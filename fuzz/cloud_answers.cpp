// The cloud's and the sign-in provider's JSON answers: the lean JSON record reader for every model of
// cloud/CloudModels.h, and what the sign-in takes from them.

#include "FuzzSupport.h"
#include "cloud/AuthorizationRequest.h"
#include "cloud/CloudModels.h"

#include <nlohmann/json.hpp>
#include <optional>

namespace {

using launcher::json::JsonReadError;
using launcher::json::Registry;

// Reads one model from the already parsed document with the lean registry. Only JsonReadError
// becomes an empty result, so any other exception ends the run as a finding.
template <class Model> std::optional<Model> ReadLean(const nlohmann::json& document) {
    try {
        return launcher::json::FromJson<Model>(document, Registry::Lean);
    } catch (const JsonReadError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::cloud;
    // The input is parsed once, and every model is then tried on the same document, since more
    // than one may accept it.
    nlohmann::json document;
    try {
        document = launcher::json::ParseJson(launcher::fuzz::AsText(data, size));
    } catch (const JsonReadError&) {
        return 0;
    }
    const auto webFinger = ReadLean<WebFingerResponse>(document);
    const auto configuration = ReadLean<OpenIdConfiguration>(document);
    if (webFinger) {
        // The results are discarded; these calls exist so the accessors run on whatever the lean
        // reader accepted.
        static_cast<void>(webFinger->OidcIssuer());
        static_cast<void>(webFinger->OidcClientId());
        static_cast<void>(webFinger->OidcScopes());
    }
    // This runs only when one document reads as both answers. The port and strings are fixed, so
    // the document is the only varying input.
    if (webFinger && configuration) {
        static_cast<void>(BuildAuthorizationUrl(*configuration, *webFinger, RedirectUriForPort(50000),
                                                "state", "challenge", "nonce"));
    }
    static_cast<void>(ReadLean<TokenResponse>(document));
    if (const auto userInfo = ReadLean<UserInfoResponse>(document)) {
        static_cast<void>(userInfo->UserName());
    }
    static_cast<void>(ReadLean<DrivesResponse>(document));
    return 0;
}
