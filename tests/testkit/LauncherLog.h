#pragma once

// "log.txt" as the launcher writes it, read back by the tests that run the launcher as a player does.

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::testkit {

// One entry of "log.txt".
struct LogEntry {
    std::string category;
    std::string text;

    bool operator==(const LogEntry&) const = default;
};

// The entries, each "<timestamp> [category] text", the text running on to the next entry; lines before
// the first entry belong to none.
std::vector<LogEntry> ReadLauncherLog(const std::filesystem::path& file);

// The texts of the MESSAGE lines sent to the page, in order.
std::vector<std::string> SentLines(const std::vector<LogEntry>& entries);

// The kinds of the messages the page sent, in order ("?" for one without a kind).
std::vector<std::string> ReceivedKinds(const std::vector<LogEntry>& entries);

// Whether an entry of the category holds the fragment.
bool HasEntry(const std::vector<LogEntry>& entries, const std::string& category, const std::string& fragment);

} // namespace launcher::testkit
