#include "sync/VerifiedFileIndex.h"

#include "common/FileReplacement.h"
#include "common/Text.h"
#include "platform/PathText.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace launcher::sync {
namespace {

// The first member names the format, so that a file of another kind or a later format is never read
// as this one.
constexpr std::string_view kFormat = "RODazuvavi-Dateiindex 1";
constexpr std::size_t kSha1Length = 40;

// Thrown while reading: the index does not fit its format.
class UnfitIndex : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool IsSha1(std::string_view text) {
    return text.size() == kSha1Length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

template <class Number> Number NumberAt(const nlohmann::json& entry, std::size_t at) {
    const auto& value = entry.at(at);
    const bool fits = std::is_signed_v<Number> ? value.is_number_integer() : value.is_number_unsigned();
    if (!fits) {
        throw UnfitIndex("eine Zahl fehlt");
    }
    return value.get<Number>();
}

// [path, size, modified, changed, volume, file, sha1, recorded]
constexpr std::size_t kEntryFields = 8;

std::pair<std::string, VerifiedFile> ReadEntry(const nlohmann::json& entry) {
    if (!entry.is_array() || entry.size() != kEntryFields || !entry.at(0).is_string() ||
        !entry.at(6).is_string()) {
        throw UnfitIndex("ein Eintrag hat nicht die erwartete Form");
    }
    std::string path = entry.at(0).get<std::string>();
    std::string sha1 = entry.at(6).get<std::string>();
    if (path.empty() || !IsUtf8(path) || !IsSha1(sha1)) {
        throw UnfitIndex("ein Eintrag nennt keinen Pfad oder keine SHA-1");
    }
    VerifiedFile file{
        .file = {.size = NumberAt<std::uint64_t>(entry, 1),
                 .modified = NumberAt<std::int64_t>(entry, 2),
                 .changed = NumberAt<std::int64_t>(entry, 3),
                 .identity = {NumberAt<std::uint64_t>(entry, 4), NumberAt<std::uint64_t>(entry, 5)}},
        .sha1 = std::move(sha1),
        .recorded = NumberAt<std::int64_t>(entry, 7)};
    return {std::move(path), std::move(file)};
}

nlohmann::json WriteEntry(const std::string& path, const VerifiedFile& entry) {
    return nlohmann::json::array({path, entry.file.size, entry.file.modified, entry.file.changed,
                                  entry.file.identity.volume, entry.file.identity.file, entry.sha1,
                                  entry.recorded});
}

std::string ReadWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf()) || in.bad()) {
        // An empty file gives the stream nothing to take: that is a cut index, not an unreadable one.
        if (in && !in.bad() && std::filesystem::is_regular_file(file) &&
            std::filesystem::file_size(file) == 0) {
            return {};
        }
        throw UnfitIndex("die Datei kann nicht gelesen werden");
    }
    return text.str();
}

void Drop(const std::filesystem::path& file, const std::string& why) {
    std::cerr << ("Der Index der geprüften Dateien '" + PathForDisplay(file) + "' wird verworfen: " + why +
                  "\n")
              << std::flush;
}

} // namespace

std::int64_t NanosecondsNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

VerifiedFileIndex::VerifiedFileIndex(std::filesystem::path clientFolder)
    : clientFolder_(std::move(clientFolder)) {}

void VerifiedFileIndex::Load(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error) && !error) {
        return;
    }
    std::map<std::string, VerifiedFile, std::less<>> entries;
    try {
        const auto index = nlohmann::json::parse(ReadWholeFile(file));
        if (!index.is_object() || index.value("Format", "") != kFormat || !index.contains("ClientFolder") ||
            !index.at("ClientFolder").is_string() || !index.contains("Files") ||
            !index.at("Files").is_array()) {
            throw UnfitIndex("die Datei hat nicht das Format des Index");
        }
        if (index.at("ClientFolder").get<std::string>() != platform::Utf8FromPath(clientFolder_)) {
            throw UnfitIndex("er gehört zu einem anderen Client-Ordner");
        }
        const auto& files = index.at("Files");
        if (files.size() > kVerifiedFileIndexLimit) {
            throw UnfitIndex("er hat mehr als " + std::to_string(kVerifiedFileIndexLimit) + " Einträge");
        }
        for (const auto& entry : files) {
            entries.insert(ReadEntry(entry));
        }
    } catch (const UnfitIndex& unfit) {
        Drop(file, unfit.what());
        return;
    } catch (const nlohmann::json::exception&) {
        // The parser's text may quote the file's bytes; the reason is enough here.
        Drop(file, "die Datei ist kein vollständiges JSON");
        return;
    }
    const std::scoped_lock lock(mutex_);
    loaded_ = std::move(entries);
}

std::optional<std::string> VerifiedFileIndex::TrustedSha1(const std::string& relativePath,
                                                          const platform::FileInformation& now) {
    const std::scoped_lock lock(mutex_);
    const auto found = loaded_.find(relativePath);
    if (found == loaded_.end()) {
        return std::nullopt;
    }
    const VerifiedFile& entry = found->second;
    if (entry.file != now || entry.recorded - entry.file.modified <= kUnsureNanoseconds) {
        return std::nullopt;
    }
    recorded_.insert_or_assign(relativePath, entry);
    return entry.sha1;
}

void VerifiedFileIndex::Record(const std::string& relativePath, VerifiedFile entry) {
    entry.sha1 = LowerAscii(entry.sha1);
    const std::scoped_lock lock(mutex_);
    recorded_.insert_or_assign(relativePath, std::move(entry));
}

void VerifiedFileIndex::Save(const std::filesystem::path& file, bool keepEarlier) const {
    nlohmann::json files = nlohmann::json::array();
    {
        const std::scoped_lock lock(mutex_);
        auto written = recorded_;
        if (keepEarlier) {
            written.insert(loaded_.begin(), loaded_.end());
        }
        for (const auto& [path, entry] : written) {
            files.push_back(WriteEntry(path, entry));
        }
    }
    const nlohmann::json index{{"Format", kFormat},
                               {"ClientFolder", platform::Utf8FromPath(clientFolder_)},
                               {"Files", std::move(files)}};
    ReplaceFile(file, index.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::size_t VerifiedFileIndex::LoadedCount() const {
    const std::scoped_lock lock(mutex_);
    return loaded_.size();
}

std::size_t VerifiedFileIndex::RecordedCount() const {
    const std::scoped_lock lock(mutex_);
    return recorded_.size();
}

} // namespace launcher::sync
