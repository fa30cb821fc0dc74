#include "update/Checksum.h"

#include "common/Text.h"

#include <array>
#include <openssl/evp.h>
#include <stdexcept>
#include <string_view>

namespace launcher::update {

namespace {

const EVP_MD* DigestNamed(std::string_view lowerCaseName) {
    if (lowerCaseName == "sha256") {
        return EVP_sha256();
    }
    if (lowerCaseName == "sha512") {
        return EVP_sha512();
    }
    if (lowerCaseName == "sha1") {
        return EVP_sha1();
    }
    if (lowerCaseName == "md5") {
        return EVP_md5();
    }
    return nullptr;
}

} // namespace

std::optional<std::string> ComputeChecksum(const std::optional<std::string>& algorithm,
                                           std::span<const std::byte> data) {
    const EVP_MD* const digest = algorithm ? DigestNamed(LowerAscii(*algorithm)) : nullptr;
    if (digest == nullptr) {
        return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), value.data(), &length, digest, nullptr) != 1) {
        throw std::runtime_error("Die Prüfsumme kann nicht berechnet werden: OpenSSL verweigert " +
                                 *algorithm);
    }
    return LowerHex(std::span(value.data(), length));
}

} // namespace launcher::update
