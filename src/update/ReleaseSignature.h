#pragma once

// Signed launcher releases: the operator signs each archive with an Ed25519 key, the website names the
// signature beside the archive, and a launcher built with the matching public keys installs only an
// archive whose signature one of them verifies. The website can then no longer ship a program of its own
// choosing, only what the operator signed.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace launcher::update {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::byte, kEd25519KeySize>;

// The public keys of the build setting; any one of them may have signed a release.
class ReleaseKeys {
public:
    // Keys separated by commas, semicolons or white space, each the base64 of a raw 32-byte key or of its
    // DER form (the body of a PEM public key file). A key that reads as neither still counts as set, so
    // signatures stay required, but verifies nothing.
    static ReleaseKeys FromSetting(std::string_view setting);

    // Whether the build named any key, so that every update must be signed.
    bool Required() const { return named_ > 0; }
    // Whether the signature, base64 of 64 bytes, verifies the message with one of the keys.
    bool Verify(std::span<const std::byte> message, std::string_view signatureBase64) const;
    const std::vector<Ed25519PublicKey>& Keys() const { return keys_; }

private:
    std::vector<Ed25519PublicKey> keys_;
    std::size_t named_ = 0;
};

// The raw key of a base64 text of a raw key or of its DER form; nothing for anything else.
std::optional<Ed25519PublicKey> ReadPublicKey(std::string_view base64);

// Whether the signature verifies the whole archive file with one of the keys. Ed25519 signs a message in
// one piece, so the file is mapped into memory read-only instead of being read into it. Throws
// std::filesystem::filesystem_error when the file cannot be read.
bool ArchiveSignedWith(const ReleaseKeys& keys, const std::filesystem::path& archive,
                       std::string_view signatureBase64);

} // namespace launcher::update
