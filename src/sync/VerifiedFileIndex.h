#pragma once

// The index of verified client files: for each file the run has hashed (or downloaded and checked as it
// streamed), what the file system said of it then and its SHA-1. A later run takes the SHA-1 from here
// instead of reading the file again while every recorded value still fits.
//
// It is launcher state, kept in the base directory beside "config.json" and never in the client folder,
// whose unlisted files the clean-up moves away. It is a cache: an index that cannot be read, does not
// fit its format or belongs to another client folder is dropped whole with a line on standard error,
// and the run hashes as it would without one.
//
// Like git's index, an entry recorded within 2 s of its file's modification is unsure: the file may have
// changed again within the time the file system can tell apart, so such a file is hashed again.
//
// Threading: every member may be called from several workers at once.

#include "platform/FileHandle.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::sync {

// The index's file name in the base directory.
inline constexpr std::string_view kVerifiedFileIndexName = "client-index.json";

// No more entries than a listing may hold.
inline constexpr std::size_t kVerifiedFileIndexLimit = 1'000'000;

// The bytes of a SHA-1.
inline constexpr std::size_t kSha1Bytes = 20;

// How long after its file's modification an entry must have been recorded to be trusted.
inline constexpr std::int64_t kUnsureNanoseconds = 2'000'000'000;

struct VerifiedFile {
    platform::FileInformation file;
    // 40 lowercase hexadecimal characters.
    std::string sha1;
    // Nanoseconds since 1970-01-01 UTC, taken before the file was looked at.
    std::int64_t recorded = 0;
};

// How the index holds an entry, loaded or recorded: small, since the index of a large client lives
// through the whole run.
struct IndexedFile {
    platform::FileInformation file;
    std::array<unsigned char, kSha1Bytes> sha1{};
    std::int64_t recorded = 0;
    // Recorded or trusted in this run.
    bool verified = false;
};
using IndexedFiles = std::map<std::string, IndexedFile, std::less<>>;

// The system clock in nanoseconds since 1970-01-01 UTC, as the file system's times are given.
std::int64_t NanosecondsNow();

class VerifiedFileIndex {
public:
    // An empty index for the client folder (absolute).
    explicit VerifiedFileIndex(std::filesystem::path clientFolder);

    // Takes the entries of the file. A missing file leaves the index empty; one that cannot be read,
    // does not fit the format, holds more than kVerifiedFileIndexLimit entries or names another client
    // folder is dropped whole with a line on standard error.
    void Load(const std::filesystem::path& file);

    // The recorded SHA-1 of the file at relativePath ("/" between folders), when the entry still fits
    // what the file system says now and was recorded more than 2 s after the file's modification. A
    // trusted entry counts as verified in this run and is written again.
    std::optional<std::string> TrustedSha1(const std::string& relativePath,
                                           const platform::FileInformation& now);

    // Notes what was verified in this run; replaces what was recorded for the path before.
    void Record(const std::string& relativePath, VerifiedFile entry);

    // Writes the index with the safe file writer: what this run recorded, and with keepEarlier also the
    // loaded entries it did not record again (they are looked at afresh by the next run anyway). A run
    // that went through every file leaves keepEarlier off, so files the cloud no longer lists drop out.
    void Save(const std::filesystem::path& file, bool keepEarlier) const;

    std::size_t LoadedCount() const;
    std::size_t RecordedCount() const;

private:
    std::filesystem::path clientFolder_;
    mutable std::mutex mutex_;
    IndexedFiles entries_;
    std::size_t loadedCount_ = 0;
};

} // namespace launcher::sync
