/*
 * Turns the launcher's log file back into entries and picks out of them what tests check.
 * ReadLauncherLog splits the file into category and text pairs. SentLines, ReceivedKinds and
 * HasEntry then work on those pairs, the first two parsing each text as JSON and skipping texts
 * that are not objects.
 */
#include "testkit/LauncherLog.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

namespace launcher::testkit {

std::vector<LogEntry> ReadLauncherLog(const std::filesystem::path& file) {
    std::ifstream in(file);
    // A line opens an entry only when it has all of these parts. First a four-digit year,
    // two-digit month and day joined by dashes, a "T", then digits, colons, dots or signs up to
    // one space. Then a category of lowercase letters in brackets, and one more space. Group 1 is
    // the category, group 2 the rest of the line.
    const std::regex entryStart(R"(^\d{4}-\d\d-\d\dT[0-9:.+-]+ \[([a-z]+)\] (.*)$)");
    std::vector<LogEntry> entries;
    for (std::string line; std::getline(in, line);) {
        // Each entry ends with the platform's line break; the lines within its text end in "\n" alone.
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        std::smatch match;
        // Any other line continues the last entry, joined by "\n". Before the first entry there is
        // none, so such lines are dropped. A missing file gives no lines and so no entries.
        if (std::regex_match(line, match, entryStart)) {
            entries.push_back({match[1], match[2]});
        } else if (!entries.empty()) {
            entries.back().text += "\n" + line;
        }
    }
    return entries;
}

namespace {
// Empty when the member is absent or not a string, so comparing it with "MESSAGE" is then false.
std::optional<std::string> TextMember(const nlohmann::json& message, const char* name) {
    const auto member = message.find(name);
    return member != message.end() && member->is_string() ? std::optional(member->get<std::string>())
                                                          : std::nullopt;
}
} // namespace

std::vector<std::string> SentLines(const std::vector<LogEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        // With exceptions off, text that is not JSON parses to a discarded value, which is not an
        // object and so is skipped.
        const auto message = nlohmann::json::parse(entry.text, nullptr, false);
        if (entry.category == "send" && message.is_object() &&
            TextMember(message, "MessageType") == "MESSAGE") {
            // A MESSAGE without a text member still counts, as empty text.
            lines.push_back(TextMember(message, "Message").value_or(""));
        }
    }
    return lines;
}

std::vector<std::string> ReceivedKinds(const std::vector<LogEntry>& entries) {
    std::vector<std::string> kinds;
    for (const auto& entry : entries) {
        const auto message = nlohmann::json::parse(entry.text, nullptr, false);
        if (entry.category == "received" && message.is_object()) {
            kinds.push_back(TextMember(message, "MessageType").value_or("?"));
        }
    }
    return kinds;
}

bool HasEntry(const std::vector<LogEntry>& entries, const std::string& category,
              const std::string& fragment) {
    return std::ranges::any_of(entries, [&](const LogEntry& entry) {
        return entry.category == category && entry.text.find(fragment) != std::string::npos;
    });
}

} // namespace launcher::testkit
