/*
 * Looks up the digest algorithm by name and hashes the whole span in one Update, returning its hex
 * value. An absent or unknown name yields nothing.
 */
#include "update/Checksum.h"

#include "common/Digest.h"

namespace launcher::update {

std::optional<std::string> ComputeChecksum(const std::optional<std::string>& algorithm,
                                           std::span<const std::byte> data) {
    const auto named = algorithm ? DigestAlgorithmNamed(*algorithm) : std::nullopt;
    if (!named) {
        return std::nullopt;
    }
    StreamingDigest digest(*named);
    digest.Update(std::span(reinterpret_cast<const char*>(data.data()), data.size()));
    return digest.HexValue();
}

} // namespace launcher::update
