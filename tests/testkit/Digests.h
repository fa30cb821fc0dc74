#pragma once

// Digests as the cloud writes them, for answers that tests script.

#include "common/Text.h"

#include <openssl/evp.h>
#include <span>
#include <string>

namespace launcher::testkit {

// The SHA-1 of the bytes in lower-case hexadecimal.
inline std::string Sha1Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    return LowerHex(std::span<const unsigned char>(digest, length));
}

} // namespace launcher::testkit
