/*
 * Computes SHA-1, SHA-256, SHA-512 and MD5 digests through OpenSSL's EVP interface.
 * StreamingDigest keeps its EVP context behind a private Context: the constructor prepares it
 * through Reset, Update feeds bytes, and HexValue finishes a copy so the running digest can go on
 * taking bytes. FileDigest reads a file sequentially in 1 MiB blocks and feeds a StreamingDigest,
 * turning open and read errors into filesystem_error. OpenSSL refusals become runtime_error with
 * German text.
 */
#include "common/Digest.h"

#include "common/Text.h"
#include "platform/FileHandle.h"

#include <array>
#include <openssl/evp.h>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace launcher {

namespace {

const EVP_MD* EvpDigest(DigestAlgorithm algorithm) {
    switch (algorithm) {
    case DigestAlgorithm::Sha1:
        return EVP_sha1();
    case DigestAlgorithm::Sha256:
        return EVP_sha256();
    case DigestAlgorithm::Sha512:
        return EVP_sha512();
    case DigestAlgorithm::Md5:
        return EVP_md5();
    }
    // Reached only for a value outside the four enumerators.
    return nullptr;
}

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

constexpr std::size_t kFileReadSize = 1 << 20;

} // namespace

std::optional<DigestAlgorithm> DigestAlgorithmNamed(std::string_view name) {
    // Matching works on the lowered name, so "SHA256" matches but "sha-256" does not.
    const std::string lower = LowerAscii(name);
    if (lower == "sha1") {
        return DigestAlgorithm::Sha1;
    }
    if (lower == "sha256") {
        return DigestAlgorithm::Sha256;
    }
    if (lower == "sha512") {
        return DigestAlgorithm::Sha512;
    }
    if (lower == "md5") {
        return DigestAlgorithm::Md5;
    }
    return std::nullopt;
}

struct StreamingDigest::Context {
    // EVP_MD_CTX_new returns null when allocation fails; Reset checks for that before any use.
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> evp{EVP_MD_CTX_new()};
};

StreamingDigest::StreamingDigest(DigestAlgorithm algorithm)
    : algorithm_(algorithm), context_(std::make_unique<Context>()) {
    Reset();
}

StreamingDigest::~StreamingDigest() = default;
StreamingDigest::StreamingDigest(StreamingDigest&&) noexcept = default;
StreamingDigest& StreamingDigest::operator=(StreamingDigest&&) noexcept = default;

void StreamingDigest::Reset() {
    // Re-initialises the same context instead of making a new one. This both starts the digest and
    // clears earlier bytes, and it throws when the context could not be allocated.
    if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EvpDigest(algorithm_), nullptr) != 1) {
        throw std::runtime_error(
            "Die Prüfsumme kann nicht berechnet werden: OpenSSL verweigert den Algorithmus");
    }
}

void StreamingDigest::Update(std::span<const char> bytes) {
    // Empty input skips the OpenSSL call entirely.
    if (!bytes.empty() && EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("Die Prüfsumme kann nicht berechnet werden");
    }
}

std::string StreamingDigest::HexValue() const {
    // Finishing a copy leaves context_ untouched, so HexValue can be const and can be called again
    // after more Updates.
    const std::unique_ptr<EVP_MD_CTX, ContextDeleter> copy(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->evp.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), value.data(), &length) != 1) {
        throw std::runtime_error("Die Prüfsumme kann nicht berechnet werden");
    }
    // The length is the algorithm's digest size, e.g. 32 bytes for SHA-256, which gives 64 hex
    // characters.
    return LowerHex(std::span(value.data(), length));
}

std::string FileDigest(DigestAlgorithm algorithm, const std::filesystem::path& path) {
    std::uint64_t bytesRead = 0;
    // The count of bytes read is discarded by this overload.
    return FileDigest(algorithm, path, bytesRead);
}

std::string FileDigest(DigestAlgorithm algorithm, const std::filesystem::path& path,
                       std::uint64_t& bytesRead) {
    const auto fail = [&path](const std::error_code& error) {
        throw std::filesystem::filesystem_error("Die Datei kann nicht gelesen werden", path, error);
    };
    std::error_code error;
    platform::FileHandle file =
        platform::FileHandle::OpenForReading(path, platform::ReadingOrder::Sequential, error);
    if (error) {
        fail(error);
    }
    StreamingDigest digest(algorithm);
    // Kept per thread, so hashing many files allocates it once.
    thread_local std::vector<char> buffer(kFileReadSize);
    // Read returns zero both at end of file and on an error, which is checked after the loop.
    // bytesRead grows before Update, so bytes already read stay counted when a later step throws.
    while (const std::size_t count = file.Read(buffer, error)) {
        bytesRead += count;
        digest.Update(std::span(buffer.data(), count));
    }
    if (error) {
        fail(error);
    }
    return digest.HexValue();
}

} // namespace launcher
