#pragma once

// Small shell scripts that stand in for the programs the launcher starts, and what a test needs to
// watch them: the files they write and the arguments they were given. Whether a child still runs or was
// collected: testkit/ProcessStatus.h.

#include "testkit/TempFolder.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::process::testsupport {

// A generous bound for things that happen "soon" (a child writing a file, a collected child going
// away); reaching it fails the test, it is never a measurement.
inline constexpr std::chrono::seconds kChildPatience{60};

// Writes a shell script with the execute bits set.
inline void WriteShellScript(const std::filesystem::path& file, const std::string& body) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

template <class Condition> bool BecomesTrueInTime(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kChildPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool AppearsInTime(const std::filesystem::path& file) {
    return BecomesTrueInTime([&] { return std::filesystem::exists(file); });
}

// Waits for a file that a child writes whole and ends with a line break; its content, or nothing.
inline std::optional<std::string> AwaitFileEndingInLine(const std::filesystem::path& file) {
    std::string content;
    const bool written = BecomesTrueInTime([&] {
        if (!std::filesystem::exists(file)) {
            return false;
        }
        content = testkit::ReadWholeFile(file);
        return !content.empty() && content.back() == '\n';
    });
    return written ? std::optional(content) : std::nullopt;
}

// Splits text at NUL characters, as "printf '%s\0' "$@"" writes an argument list.
inline std::vector<std::string> SplitAtNul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t position = 0;
    while (position < text.size()) {
        const auto end = text.find('\0', position);
        parts.push_back(text.substr(position, end - position));
        position = end == std::string::npos ? text.size() : end + 1;
    }
    return parts;
}

} // namespace launcher::process::testsupport
