/*
 * Reads Ed25519 public keys from base64 text, either as 32 raw bytes or as a DER
 * SubjectPublicKeyInfo parsed by OpenSSL, and checks base64 signatures against them. FromSetting
 * splits the build setting into keys and counts every named one, readable or not. Verify decodes
 * the signature once and tries each key through a one-shot EVP digest-verify. ArchiveSignedWith
 * passes it a mapped archive file. OpenSSL objects are held in unique_ptr handles, so every return
 * path frees them.
 */
#include "update/ReleaseSignature.h"

#include "common/Base64.h"
#include "platform/MappedFile.h"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <optional>
#include <vector>

namespace launcher::update {

namespace {

// A key or signature that is no canonical base64 is no key or signature at all.
std::optional<std::vector<std::byte>> DecodedOrNothing(std::string_view base64) {
    // A Base64Error becomes nothing, so callers see a missing key or signature and never the
    // exception.
    try {
        return Base64Decode(base64, Base64Alphabet::Standard);
    } catch (const Base64Error&) {
        return std::nullopt;
    }
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyHandle = std::unique_ptr<EVP_PKEY, KeyDeleter>;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using ContextHandle = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

const unsigned char* Bytes(std::span<const std::byte> bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::optional<Ed25519PublicKey> RawKeyOf(const EVP_PKEY& key) {
    Ed25519PublicKey raw{};
    std::size_t length = raw.size();
    // The key must be of the Ed25519 type and give exactly 32 raw bytes; length goes in as the
    // buffer size and comes back as the count written.
    if (EVP_PKEY_get_base_id(&key) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(&key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw.size()) {
        return std::nullopt;
    }
    return raw;
}

// A SubjectPublicKeyInfo in DER that holds an Ed25519 key.
std::optional<Ed25519PublicKey> RawKeyOfDer(std::span<const std::byte> der) {
    const unsigned char* cursor = Bytes(der);
    const KeyHandle key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
    // The parse must use up the whole buffer: a valid key followed by extra bytes is refused.
    if (!key || cursor != Bytes(der) + der.size()) {
        return std::nullopt;
    }
    return RawKeyOf(*key);
}

bool VerifiesWith(const Ed25519PublicKey& raw, std::span<const std::byte> message,
                  std::span<const std::byte> signature) {
    const KeyHandle key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(raw), raw.size()));
    const ContextHandle context(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so no digest is given to the init, and the one-shot
    // EVP_DigestVerify does all the work.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // An empty message still needs an address.
    static constexpr unsigned char kNothing = 0;
    const unsigned char* const data = message.empty() ? &kNothing : Bytes(message);
    return EVP_DigestVerify(context.get(), Bytes(signature), signature.size(), data, message.size()) == 1;
}

} // namespace

std::optional<Ed25519PublicKey> ReadPublicKey(std::string_view base64) {
    const auto bytes = DecodedOrNothing(base64);
    if (!bytes) {
        return std::nullopt;
    }
    // Exactly 32 decoded bytes are taken as a raw key; any other length is tried as DER.
    if (bytes->size() == kEd25519KeySize) {
        Ed25519PublicKey raw{};
        std::copy(bytes->begin(), bytes->end(), raw.begin());
        return raw;
    }
    return RawKeyOfDer(*bytes);
}

ReleaseKeys ReleaseKeys::FromSetting(std::string_view setting) {
    ReleaseKeys keys;
    constexpr std::string_view kSeparators = ",; \t\r\n";
    while (!setting.empty()) {
        const auto start = setting.find_first_not_of(kSeparators);
        if (start == std::string_view::npos) {
            break;
        }
        setting.remove_prefix(start);
        // At the last key find_first_of gives npos, so min clips end to the rest of the text.
        // Example: "A,,B" yields keys A and B with named_ at 2, even when B does not read as a
        // key.
        const auto end = std::min(setting.find_first_of(kSeparators), setting.size());
        ++keys.named_;
        if (const auto key = ReadPublicKey(setting.substr(0, end))) {
            keys.keys_.push_back(*key);
        }
        setting.remove_prefix(end);
    }
    return keys;
}

bool ReleaseKeys::Verify(std::span<const std::byte> message, std::string_view signatureBase64) const {
    const auto signature = DecodedOrNothing(signatureBase64);
    // A signature of the wrong length is refused here without reaching OpenSSL.
    if (!signature || signature->size() != kEd25519SignatureSize) {
        return false;
    }
    // any_of stops at the first key that verifies; with no readable key it gives false, so a
    // setting of only unreadable keys refuses every update.
    return std::any_of(keys_.begin(), keys_.end(),
                       [&](const Ed25519PublicKey& key) { return VerifiesWith(key, message, *signature); });
}

bool ArchiveSignedWith(const ReleaseKeys& keys, const std::filesystem::path& archive,
                       std::string_view signatureBase64) {
    const platform::MappedFile file(archive);
    return keys.Verify(file.Bytes(), signatureBase64);
}

} // namespace launcher::update
