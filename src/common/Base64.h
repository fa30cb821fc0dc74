#pragma once

// base64 (RFC 4648) in the two alphabets the launcher meets: the standard one, in which release keys and
// signatures are written, and the URL-safe one of OpenID Connect (PKCE, state, nonce, ID tokens).

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

enum class Base64Alphabet {
    // "+" and "/", written with "=" padding. A text must be the canonical encoding of its bytes: bits left
    // over after the last byte must be zero, so a key or signature has exactly one spelling.
    Standard,
    // "-" and "_", written without padding. Bits left over after the last byte are ignored, as readers of
    // ID tokens do.
    UrlSafe,
};

// A text that is not base64 of the alphabet; what() says in German what is wrong with it.
class Base64Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string Base64Encode(std::span<const std::byte> bytes, Base64Alphabet alphabet);

// The bytes of a text with or without its "=" padding. Throws Base64Error for a character outside the
// alphabet, padding anywhere but at the end, a length that no byte sequence encodes to, and (standard
// alphabet) bits left over that a canonical encoder would have written as zero.
std::vector<std::byte> Base64Decode(std::string_view text, Base64Alphabet alphabet);

} // namespace launcher
