/*
 * Keeps a per-path record of each client file's size, times, identity and SHA-1, so that a file
 * whose stats still match can reuse its hash instead of being read again. Load streams a JSON
 * index from disk, taking entries one at a time; an index that does not fit its format is dropped
 * with a line on standard error, and the entries already held stay as they were. TrustedSha1 and
 * Record mark entries as verified, and Save writes the verified entries, or all of them with
 * keepEarlier, through a FileReplacement in 64 KiB pieces. Every access to the entries holds
 * mutex_.
 */
#include "sync/VerifiedFileIndex.h"

#include "common/FileReplacement.h"
#include "common/Text.h"
#include "platform/PathText.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

namespace launcher::sync {
namespace {

// The first member names the format, so that a file of another kind or a later format is never read
// as this one.
constexpr std::string_view kFormat = "RODazuvavi-Dateiindex 1";
// Hexadecimal characters of a SHA-1, two per byte.
constexpr std::size_t kSha1Length = 40;

// Thrown while reading: the index does not fit its format.
class UnfitIndex : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Only lowercase digits pass, so Record lowercases before checking and ReadEntry rejects an index
// written in uppercase.
bool IsSha1(std::string_view text) {
    return text.size() == kSha1Length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

template <class Number> Number NumberAt(const nlohmann::json& entry, std::size_t at) {
    const auto& value = entry.at(at);
    // Signed fields accept any JSON integer, while unsigned ones need a non-negative integer, so a
    // negative size or a fractional number makes the entry unfit.
    const bool fits = std::is_signed_v<Number> ? value.is_number_integer() : value.is_number_unsigned();
    if (!fits) {
        throw UnfitIndex("eine Zahl fehlt");
    }
    return value.get<Number>();
}

int HexDigitValue(char c) {
    // Only valid for a lowercase hex digit, which IsSha1 has already checked: 'c' gives 'c' - 'a'
    // + 10 = 12.
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

// The bytes of a SHA-1 written as 40 lowercase hexadecimal characters.
std::array<unsigned char, kSha1Bytes> Sha1Bytes(std::string_view hex) {
    std::array<unsigned char, kSha1Bytes> bytes{};
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Each byte is built from two characters, high digit first: "a3" gives 10 * 16 + 3 = 163.
        bytes[at] =
            static_cast<unsigned char>(HexDigitValue(hex[2 * at]) * 16 + HexDigitValue(hex[2 * at + 1]));
    }
    return bytes;
}

// [path, size, modified, changed, volume, file, sha1, recorded]
constexpr std::size_t kEntryFields = 8;

std::pair<std::string, IndexedFile> ReadEntry(const nlohmann::json& entry) {
    // The shape is checked before any get, so a wrong type raises UnfitIndex rather than a JSON
    // type error.
    if (!entry.is_array() || entry.size() != kEntryFields || !entry.at(0).is_string() ||
        !entry.at(6).is_string()) {
        throw UnfitIndex("ein Eintrag hat nicht die erwartete Form");
    }
    std::string path = entry.at(0).get<std::string>();
    const auto& sha1 = entry.at(6).get_ref<const std::string&>();
    if (path.empty() || !IsUtf8(path) || !IsSha1(sha1)) {
        throw UnfitIndex("ein Eintrag nennt keinen Pfad oder keine SHA-1");
    }
    // Loaded entries start unverified, so Save without keepEarlier leaves them out unless
    // TrustedSha1 confirms them first.
    IndexedFile file{
        .file = {.size = NumberAt<std::uint64_t>(entry, 1),
                 .modified = NumberAt<std::int64_t>(entry, 2),
                 .changed = NumberAt<std::int64_t>(entry, 3),
                 .identity = {NumberAt<std::uint64_t>(entry, 4), NumberAt<std::uint64_t>(entry, 5)}},
        .sha1 = Sha1Bytes(sha1),
        .recorded = NumberAt<std::int64_t>(entry, 7),
        .verified = false};
    return {std::move(path), file};
}

// A JSON string of the text; bytes that are not UTF-8 become U+FFFD.
std::string Quoted(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The index written as it goes: a buffer that reaches the file in large pieces, so the text of a large
// index is never whole in memory.
class IndexWriter {
public:
    explicit IndexWriter(const std::filesystem::path& file) : replacement_(file) { buffer_.reserve(kChunk); }

    IndexWriter& operator<<(std::string_view text) {
        buffer_ += text;
        // The buffer is written once it reaches kChunk, so it stays near 64 KiB whatever the size
        // of the index.
        if (buffer_.size() >= kChunk) {
            Flush();
        }
        return *this;
    }
    template <class Number>
    requires std::is_integral_v<Number> IndexWriter& operator<<(Number number) {
        // 24 characters hold any 64-bit integer, which needs at most 20 digits plus a sign.
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }

    void Commit() {
        // The remaining buffer must reach the replacement before Commit, or the tail of the index
        // would be lost.
        Flush();
        replacement_.Commit();
    }

private:
    static constexpr std::size_t kChunk = 64 * 1024;

    void Flush() {
        replacement_.Write(buffer_);
        buffer_.clear();
    }

    FileReplacement replacement_;
    std::string buffer_;
};

void WriteEntry(IndexWriter& out, const std::string& path, const IndexedFile& entry) {
    // The field order must match the positions that ReadEntry reads and the layout noted above
    // kEntryFields.
    out << "[" << Quoted(path) << "," << entry.file.size << "," << entry.file.modified << ","
        << entry.file.changed << "," << entry.file.identity.volume << "," << entry.file.identity.file << ",\""
        << LowerHex(entry.sha1) << "\"," << entry.recorded << "]";
}

// The index file opened for reading. Its bytes are parsed as they are read: the index of a large client
// is never whole in memory as text.
std::ifstream OpenIndex(const std::filesystem::path& file) {
    std::error_code unknown;
    // A failure to check the file counts as not being a regular file.
    const bool plainFile = std::filesystem::is_regular_file(file, unknown);
    std::ifstream in(file, std::ios::binary);
    if (!plainFile || !in) {
        throw UnfitIndex("die Datei kann nicht gelesen werden");
    }
    return in;
}

// The entries of an index file. They are taken over one by one as the parser completes them, so
// the parsed document never holds more than the few members around them.
IndexedFiles ReadIndex(const std::filesystem::path& file, const std::filesystem::path& clientFolder) {
    IndexedFiles entries;
    std::size_t listed = 0;
    bool inFiles = false;
    std::optional<UnfitIndex> unfitEntry;
    // The parser reports an entry's closing bracket at depth 2 and top-level keys at depth 1.
    // Returning false throws the parsed entry away, so the "Files" array stays empty in the
    // document, and only the copy made by ReadEntry is kept.
    const auto takeEntries = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        if (event == Event::key && depth == 1) {
            inFiles = parsed == "Files";
        }
        if (event != Event::array_end || depth != 2 || !inFiles) {
            return true;
        }
        // Entries past the limit are still counted so the limit can be reported, and after the
        // first unfit entry the rest are skipped but still counted.
        if (++listed <= kVerifiedFileIndexLimit && !unfitEntry) {
            try {
                entries.insert(ReadEntry(parsed));
            } catch (const UnfitIndex& unfit) {
                unfitEntry = unfit;
            }
        }
        return false;
    };
    std::ifstream in = OpenIndex(file);
    const auto index = nlohmann::json::parse(in, takeEntries);
    // A stream error means the read failed, not that the text was wrong.
    if (in.bad()) {
        throw UnfitIndex("die Datei kann nicht gelesen werden");
    }
    // The checks run in this order, so the reason reported is the first that applies: format, then
    // client folder, then the limit, then an unfit entry.
    if (!index.is_object() || index.value("Format", "") != kFormat || !index.contains("ClientFolder") ||
        !index.at("ClientFolder").is_string() || !index.contains("Files") || !index.at("Files").is_array()) {
        throw UnfitIndex("die Datei hat nicht das Format des Index");
    }
    if (index.at("ClientFolder").get<std::string>() != platform::Utf8FromPath(clientFolder)) {
        throw UnfitIndex("er gehört zu einem anderen Client-Ordner");
    }
    if (listed > kVerifiedFileIndexLimit) {
        throw UnfitIndex("er hat mehr als " + std::to_string(kVerifiedFileIndexLimit) + " Einträge");
    }
    if (unfitEntry) {
        throw *unfitEntry;
    }
    return entries;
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
    // A file that is surely absent just means there is no index yet, with nothing logged; if the
    // check itself fails, the read goes ahead and any failure is reported.
    if (!std::filesystem::exists(file, error) && !error) {
        return;
    }
    IndexedFiles entries;
    try {
        entries = ReadIndex(file, clientFolder_);
    } catch (const UnfitIndex& unfit) {
        Drop(file, unfit.what());
        return;
    } catch (const nlohmann::json::exception&) {
        // The parser's text may quote the file's bytes; the reason is enough here.
        Drop(file, "die Datei ist kein vollständiges JSON");
        return;
    }
    // Entries are replaced only after a full, successful read, so a dropped index never leaves a
    // partial one behind.
    const std::scoped_lock lock(mutex_);
    entries_ = std::move(entries);
    loadedCount_ = entries_.size();
}

std::optional<std::string> VerifiedFileIndex::TrustedSha1(const std::string& relativePath,
                                                          const platform::FileInformation& now) {
    const std::scoped_lock lock(mutex_);
    const auto found = entries_.find(relativePath);
    if (found == entries_.end()) {
        return std::nullopt;
    }
    IndexedFile& entry = found->second;
    // Any change in size, times or identity refuses the hash, as does a recording made no more
    // than kUnsureNanoseconds after the recorded modification time.
    if (entry.file != now || entry.recorded - entry.file.modified <= kUnsureNanoseconds) {
        return std::nullopt;
    }
    // Marked so that Save keeps the entry even without keepEarlier.
    entry.verified = true;
    return LowerHex(entry.sha1);
}

void VerifiedFileIndex::Record(const std::string& relativePath, VerifiedFile entry) {
    const std::string sha1 = LowerAscii(entry.sha1);
    if (!IsSha1(sha1)) {
        // Not a SHA-1 the index can hold: the file is simply hashed again next time.
        return;
    }
    const IndexedFile indexed{
        .file = entry.file, .sha1 = Sha1Bytes(sha1), .recorded = entry.recorded, .verified = true};
    const std::scoped_lock lock(mutex_);
    // A path recorded again replaces its earlier entry.
    entries_.insert_or_assign(relativePath, indexed);
}

void VerifiedFileIndex::Save(const std::filesystem::path& file, bool keepEarlier) const {
    IndexWriter out(file);
    out << "{\"Format\":" << Quoted(kFormat)
        << ",\"ClientFolder\":" << Quoted(platform::Utf8FromPath(clientFolder_)) << ",\"Files\":[";
    {
        // The lock is held for the whole write, including the flushes to the file, so the entries
        // stay consistent while they are written.
        const std::scoped_lock lock(mutex_);
        bool first = true;
        for (const auto& [path, entry] : entries_) {
            if (!entry.verified && !keepEarlier) {
                continue;
            }
            // The separator goes before every entry except the first one written, so skipped
            // entries leave no stray commas.
            if (!first) {
                out << ",";
            }
            first = false;
            WriteEntry(out, path, entry);
        }
    }
    out << "]}";
    out.Commit();
}

std::size_t VerifiedFileIndex::LoadedCount() const {
    const std::scoped_lock lock(mutex_);
    return loadedCount_;
}

std::size_t VerifiedFileIndex::RecordedCount() const {
    const std::scoped_lock lock(mutex_);
    // Counts entries recorded this run or confirmed by TrustedSha1; loaded entries that were never
    // confirmed are left out.
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const auto& entry) { return entry.second.verified; }));
}

} // namespace launcher::sync
