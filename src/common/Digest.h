#pragma once

// Digests computed over bytes as they arrive (OpenSSL EVP): SHA-1, SHA-256, SHA-512 and MD5.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

enum class DigestAlgorithm { Sha1, Sha256, Sha512, Md5 };

// By the names the website and the cloud use, in any letter case: "sha1", "sha256", "sha512", "md5".
std::optional<DigestAlgorithm> DigestAlgorithmNamed(std::string_view name);

class StreamingDigest {
public:
    explicit StreamingDigest(DigestAlgorithm algorithm);
    ~StreamingDigest();
    StreamingDigest(StreamingDigest&&) noexcept;
    StreamingDigest& operator=(StreamingDigest&&) noexcept;

    DigestAlgorithm Algorithm() const { return algorithm_; }
    void Update(std::span<const char> bytes);
    // Forgets every byte seen so far.
    void Reset();
    // The digest of every byte seen since the start or the last Reset, as lower-case hexadecimal. The
    // digest can go on afterwards.
    std::string HexValue() const;

private:
    struct Context;
    DigestAlgorithm algorithm_;
    std::unique_ptr<Context> context_;
};

// The digest of a whole file, read in large blocks; std::filesystem::filesystem_error when unreadable.
std::string FileDigest(DigestAlgorithm algorithm, const std::filesystem::path& path);
// The same, adding the bytes it read to bytesRead, also when it fails part way.
std::string FileDigest(DigestAlgorithm algorithm, const std::filesystem::path& path,
                       std::uint64_t& bytesRead);

} // namespace launcher
