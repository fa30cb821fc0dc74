#pragma once

// base64 in the standard alphabet (RFC 4648, "+" and "/"), as keys and signatures are written.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// With "=" padding.
std::string Base64Encode(std::span<const std::byte> bytes);

// The bytes of a text with or without its "=" padding; nothing for a character outside the alphabet,
// padding anywhere but at the end, a length no byte sequence encodes to, or bits left over that a
// canonical encoder would have written as zero.
std::optional<std::vector<std::byte>> Base64Decode(std::string_view text);

} // namespace launcher
