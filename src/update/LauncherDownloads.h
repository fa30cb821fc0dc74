#pragma once

// The website's list of published launcher archives, and the choice of the one for this system.

#include "common/JsonRecords.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::update {

struct DownloadFile {
    std::optional<std::string> Name;
    std::int64_t Size = 0;
    std::optional<std::string> Checksum; // hexadecimal, in any letter case
    std::optional<std::string> Url;      // absolute
    // base64 of the Ed25519 signature over the archive's bytes, when the operator signs releases.
    std::optional<std::string> Signature;
};

struct LauncherDownloadsResponse {
    std::optional<std::string> Algorithm; // of every file's Checksum
    std::optional<std::vector<DownloadFile>> Files;
};

// Reads the website's answer with the lean registry. Nothing for the JSON literal null. Throws
// json::JsonReadError for a text that is not JSON or not of the answer's shape.
std::optional<LauncherDownloadsResponse> ReadLauncherDownloads(std::string_view body);

// A launcher version: major, minor, build, revision, each a non-negative 32-bit number, compared number
// by number from major on.
struct LauncherVersion {
    std::array<std::int32_t, 4> parts{};

    auto operator<=>(const LauncherVersion&) const = default;

    // Four numbers of ASCII digits joined by ".", each fitting a 32-bit signed number; leading zeros
    // are allowed. Nothing for anything else.
    static std::optional<LauncherVersion> Parse(std::string_view text);
    // The numbers without leading zeros joined by ".": 01.2.03.4 reads as 1.2.3.4.
    std::string ToString() const;
};

// The pattern an archive's name must fit as a whole (letter case ignored; a final line feed is taken
// too), with the groups "version" and "platform".
inline constexpr std::string_view kLauncherFilenamePattern =
    R"(^RODazuvavi-(?<version>\d+\.\d+\.\d+\.\d+)-(?<platform>win|linux|osx)-x64\.zip$)";

struct LauncherCandidate {
    DownloadFile file;
    LauncherVersion version;
};

// The version an archive's name announces for the platform word (compared without regard to letter
// case); nothing when the name does not fit the pattern, names another platform, or holds a number
// too large for a version.
std::optional<LauncherVersion> AnnouncedVersion(std::string_view fileName, std::string_view platformWord);

// Of the files whose names announce a version for the platform, the one with the highest version; of
// several with that version, the first listed. An absent name counts as empty. Nothing when no file
// fits.
std::optional<LauncherCandidate> NewestLauncherDownload(const LauncherDownloadsResponse& answer,
                                                        std::string_view platformWord);

} // namespace launcher::update

template <> struct launcher::json::RecordFields<launcher::update::DownloadFile> {
    using M = launcher::update::DownloadFile;
    static constexpr auto fields =
        std::make_tuple(Field{"Name", &M::Name}, Field{"Size", &M::Size}, Field{"Checksum", &M::Checksum},
                        Field{"Url", &M::Url}, Field{"Signature", &M::Signature});
};

template <> struct launcher::json::RecordFields<launcher::update::LauncherDownloadsResponse> {
    using M = launcher::update::LauncherDownloadsResponse;
    static constexpr auto fields =
        std::make_tuple(Field{"Algorithm", &M::Algorithm}, Field{"Files", &M::Files});
};
