#pragma once

// base64url (RFC 4648, URL-safe alphabet), written without "=" padding.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace launcher::cloud {

class Base64UrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes);

// Accepts the text with or without trailing "=". Throws Base64UrlError for a character outside the
// alphabet, padding anywhere but at the end, or a length that no byte sequence encodes to.
std::string Base64UrlDecode(std::string_view text);

} // namespace launcher::cloud
