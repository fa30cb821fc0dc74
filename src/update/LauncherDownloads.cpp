/*
 * Parses the website's JSON list of launcher archives and picks the newest archive for a platform.
 * Each file name must fit the archive pattern, and its platform group is compared without regard
 * to case. Its version group is parsed into four numbers, and the highest version wins.
 */
#include "update/LauncherDownloads.h"

#include "common/RegexPattern.h"
#include "common/Text.h"

#include <charconv>

namespace launcher::update {

namespace {

const RegexPattern& LauncherFilenameRegex() {
    // The function-local static compiles the pattern once, on first use.
    static const RegexPattern pattern(kLauncherFilenamePattern, RegexOptions{.ignoreCase = true});
    return pattern;
}

// One number of a version: ASCII digits only, within a 32-bit signed number.
std::optional<std::int32_t> VersionPart(std::string_view digits) {
    // from_chars would take a minus sign.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
        return std::nullopt;
    }
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // An out-of-range number such as "2147483648" is rejected. So is a part with trailing
    // characters: "12x" stops from_chars after "12".
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

} // namespace

std::optional<LauncherDownloadsResponse> ReadLauncherDownloads(std::string_view body) {
    return json::Deserialize<LauncherDownloadsResponse>(body, json::Registry::Lean);
}

std::optional<LauncherVersion> LauncherVersion::Parse(std::string_view text) {
    LauncherVersion version;
    for (std::size_t index = 0; index < version.parts.size(); ++index) {
        const bool last = index + 1 == version.parts.size();
        const auto dot = text.find('.');
        if (last != (dot == std::string_view::npos)) {
            return std::nullopt;
        }
        const auto part = VersionPart(text.substr(0, dot));
        if (!part) {
            return std::nullopt;
        }
        version.parts[index] = *part;
        // Skips past the dot, or consumes the rest on the last part.
        text.remove_prefix(last ? text.size() : dot + 1);
    }
    return version;
}

std::string LauncherVersion::ToString() const {
    std::string text;
    for (const auto part : parts) {
        if (!text.empty()) {
            text += '.';
        }
        text += std::to_string(part);
    }
    return text;
}

std::optional<LauncherVersion> AnnouncedVersion(std::string_view fileName, std::string_view platformWord) {
    const auto match = LauncherFilenameRegex().Match(fileName);
    if (!match || !EqualsIgnoringCase(match->Group("platform"), platformWord)) {
        return std::nullopt;
    }
    return LauncherVersion::Parse(match->Group("version"));
}

std::optional<LauncherCandidate> NewestLauncherDownload(const LauncherDownloadsResponse& answer,
                                                        std::string_view platformWord) {
    std::optional<LauncherCandidate> newest;
    if (!answer.Files) {
        return newest;
    }
    for (const auto& file : *answer.Files) {
        // An absent name becomes "", which cannot fit the pattern.
        const auto version = AnnouncedVersion(file.Name.value_or(""), platformWord);
        // Only a higher version takes the place: of equal ones the first listed stays.
        if (version && (!newest || *version > newest->version)) {
            newest = LauncherCandidate{file, *version};
        }
    }
    return newest;
}

} // namespace launcher::update
