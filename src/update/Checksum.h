#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace launcher::update {

// The digest of data as lower-case hexadecimal, by the algorithm's name in any letter case: "sha256",
// "sha512", "sha1" or "md5". Nothing for any other name and for no name.
std::optional<std::string> ComputeChecksum(const std::optional<std::string>& algorithm,
                                           std::span<const std::byte> data);

} // namespace launcher::update
