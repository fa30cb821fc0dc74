#include "common/ZipExtraction.h"

#include "BuildSettingsValues.h"
#include "common/FileReplacement.h"
#include "common/ZipHandles.h"
#include "platform/FileHandle.h"
#include "platform/PathText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#include <zip.h>

namespace launcher {

const std::uint64_t kArchiveSizeLimit = build::kArchiveSizeLimit;

namespace {

constexpr std::size_t kReadChunkSize = 64 * 1024;
// Entry names reach the player's page; longer ones are cut.
constexpr std::size_t kShownNameLength = 200;
// The Unix mode lies in the upper half of an entry's external attributes.
constexpr unsigned kUnixModeShift = 16;
// The Unix mode is archive data, the same whatever system unpacks it: the kind of file in its upper bits
// (S_IFMT), a symbolic link being one kind (S_IFLNK), and the permission bits below.
using UnixMode = std::uint32_t;
constexpr UnixMode kFileKindBits = 0170000;
constexpr UnixMode kSymbolicLinkKind = 0120000;
constexpr UnixMode kPermissionBits = 0777;

using zip::Archive;
using zip::ErrorRecord;
using zip::OpenEntry;
using zip::Source;

std::string Reason(int libzipCode) {
    switch (libzipCode) {
    case ZIP_ER_NOZIP:
        return "es ist kein ZIP-Archiv";
    case ZIP_ER_INCONS:
        return "seine Angaben widersprechen sich";
    case ZIP_ER_EOF:
    case ZIP_ER_SEEK:
    case ZIP_ER_READ:
        return "es endet vorzeitig";
    case ZIP_ER_CRC:
        return "die Prüfsumme stimmt nicht";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return "die komprimierten Daten sind fehlerhaft";
    case ZIP_ER_COMPNOTSUPP:
        return "das Kompressionsverfahren wird nicht unterstützt";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return "es ist verschlüsselt";
    case ZIP_ER_MULTIDISK:
        return "mehrteilige Archive werden nicht unterstützt";
    case ZIP_ER_MEMORY:
        return "nicht genug Arbeitsspeicher";
    default:
        return "Fehler " + std::to_string(libzipCode) + " der ZIP-Bibliothek";
    }
}

std::string Reason(const zip_error_t* error) {
    return Reason(zip_error_code_zip(error));
}

// Control characters masked, long names cut at a character boundary.
std::string Shown(std::string_view name) {
    std::string shown(name.substr(0, kShownNameLength));
    if (shown.size() < name.size()) {
        const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
        while (!shown.empty() && isContinuation(shown.back())) {
            shown.pop_back();
        }
        if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) {
            shown.pop_back(); // the lead byte of the character that was cut
        }
        shown += "…";
    }
    std::replace_if(
        shown.begin(), shown.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F; },
        '?');
    return shown;
}

std::string Quoted(const std::filesystem::path& path) {
    std::string quoted = "'";
    quoted += platform::Utf8FromPath(path);
    quoted += '\'';
    return quoted;
}

[[noreturn]] void RefuseEntry(std::string_view name, std::string_view why = {}) {
    std::string message = "Ungültiger Eintrag '" + Shown(name) + "' im Archiv";
    if (!why.empty()) {
        message += ": ";
        message += why;
    }
    throw ArchiveError(message);
}

[[noreturn]] void RefuseDamaged(const std::string& reason, std::optional<std::string_view> entryName = {}) {
    std::string message = "Das Archiv ist beschädigt: ";
    if (entryName) {
        message += "Eintrag '" + Shown(*entryName) + "': ";
    }
    throw ArchiveError(message + reason);
}

// The archive's bytes, in memory or in a file: what the central directory walk below reads.
class ArchiveBytes {
public:
    explicit ArchiveBytes(std::span<const std::byte> memory) : memory_(memory), size_(memory.size()) {}
    explicit ArchiveBytes(const std::filesystem::path& file) : file_(file) {
        std::error_code error;
        reader_ = platform::FileHandle::OpenForReading(file, platform::ReadingOrder::AtOffsets, error);
        if (!error) {
            size_ = reader_.Size(error);
        }
        if (error) {
            throw std::filesystem::filesystem_error("Das Archiv kann nicht gelesen werden", file, error);
        }
    }

    std::uint64_t Size() const { return size_; }

    // Copies length bytes from at; false when they do not lie within the archive.
    bool Read(std::uint64_t at, std::span<std::byte> into) const {
        if (at > size_ || into.size() > size_ - at) {
            return false;
        }
        if (!reader_) {
            std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
            return true;
        }
        const std::span<char> bytes(reinterpret_cast<char*>(into.data()), into.size());
        for (std::size_t done = 0; done < bytes.size();) {
            std::error_code error;
            const std::size_t count = reader_.ReadAt(at + done, bytes.subspan(done), error);
            if (error || count == 0) {
                return false;
            }
            done += count;
        }
        return true;
    }

    Source OpenSource(zip_error_t* error) const {
        if (reader_) {
            // libzip takes the name as UTF-8 on every system.
            return Source(zip_source_file_create(platform::Utf8FromPath(file_).c_str(), 0, -1, error));
        }
        return Source(zip_source_buffer_create(memory_.data(), memory_.size(), 0, error));
    }

private:
    std::span<const std::byte> memory_;
    std::filesystem::path file_;
    platform::FileHandle reader_;
    std::uint64_t size_ = 0;
};

Archive OpenArchive(const ArchiveBytes& bytes) {
    // libzip opens no bytes at all as an archive without entries; an empty download is no archive.
    if (bytes.Size() == 0) {
        RefuseDamaged("es ist leer");
    }
    ErrorRecord error;
    Source source = bytes.OpenSource(error.get());
    if (!source) {
        RefuseDamaged(Reason(error.get()));
    }
    // Without libzip's strict consistency check: common archivers (bsdtar among them) record sizes in the
    // local headers next to a data descriptor, which that check refuses although every unzip reads it.
    // Names come from the central directory, are checked below, and every entry's data is read through
    // its checksum before anything is written.
    Archive archive(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
    if (!archive) {
        RefuseDamaged(Reason(error.get()));
    }
    source.release(); // the archive frees it
    return archive;
}

struct Entry {
    zip_uint64_t index = 0;
    std::string name;               // as recorded, for messages
    std::filesystem::path relative; // below the target folder; empty for the folder itself
    bool isFolder = false;
    zip_uint64_t size = 0;       // unpacked
    zip_uint64_t storedSize = 0; // as it lies in the archive
    // Where the entry's data lies in the archive, its local header included.
    std::uint64_t dataStart = 0;
    std::uint64_t dataEnd = 0;
    std::optional<std::filesystem::perms> permissions; // recorded by the archive
};

struct Placement {
    std::filesystem::path relative;
    bool isFolder = false;
};

bool StartsWithDriveLetter(std::string_view name) {
    const auto isAsciiLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':';
}

// Where an entry's name puts it below the target folder, or nothing for a name that would leave it.
// Backslashes count as separators: archives made by Windows tools use them so.
std::optional<Placement> PlacementOf(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.front() == '/' || StartsWithDriveLetter(name)) {
        return std::nullopt;
    }
    Placement placement{{}, name.back() == '/'};
    std::string_view rest = name;
    std::string_view part;
    while (!rest.empty()) {
        const auto end = rest.find('/');
        part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (part == "..") {
            return std::nullopt;
        }
        if (!part.empty() && part != ".") {
            placement.relative /= platform::PathFromUtf8(part);
        }
    }
    // "a/." would write a file over the folder that holds it.
    if (!placement.isFolder && part == ".") {
        return std::nullopt;
    }
    return placement;
}

std::optional<UnixMode> RecordedUnixMode(zip_t* archive, const Entry& entry) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, entry.index, 0, &system, &attributes) != 0) {
        RefuseDamaged(Reason(zip_get_error(archive)), entry.name);
    }
    if (system != ZIP_OPSYS_UNIX && system != ZIP_OPSYS_OS_X) {
        return std::nullopt;
    }
    return static_cast<UnixMode>(attributes >> kUnixModeShift);
}

// Reads the entry's data to its end, which makes libzip compare the checksum.
void ReadThrough(zip_t* archive, const Entry& entry,
                 const std::function<void(std::span<const char>)>& consume) {
    const OpenEntry file(zip_fopen_index(archive, entry.index, 0));
    if (!file) {
        RefuseDamaged(Reason(zip_get_error(archive)), entry.name);
    }
    std::vector<char> chunk(kReadChunkSize);
    zip_uint64_t total = 0;
    while (true) {
        const zip_int64_t read = zip_fread(file.get(), chunk.data(), chunk.size());
        if (read < 0) {
            RefuseDamaged(Reason(zip_file_get_error(file.get())), entry.name);
        }
        if (read == 0) {
            break;
        }
        total += static_cast<zip_uint64_t>(read);
        // More data than recorded would escape the bounds checked on the recorded sizes.
        if (total > entry.size) {
            RefuseDamaged("die Größe stimmt nicht", entry.name);
        }
        consume(std::span<const char>(chunk.data(), static_cast<std::size_t>(read)));
    }
    if (total != entry.size) {
        RefuseDamaged("die Größe stimmt nicht", entry.name);
    }
}

// What the central directory records of an entry beyond libzip's view of it.
struct DirectoryRecord {
    // Reading names, libzip turns each NUL byte into a space, so NUL bytes are looked for here.
    bool nameHoldsNul = false;
    // The entry's local header, and where its data begins after it: libzip reads the data from there
    // without asking whether another record points at the same bytes.
    std::uint64_t localHeader = 0;
    std::uint64_t dataBegin = 0;
};

// Where an end record says the central directory lies.
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;

    bool NamesEntries() const { return count != 0 || size != 0; }
    bool operator==(const DirectoryPlace&) const = default;
};

// An end record read as libzip reads it: with a ZIP64 locator right before it, the place comes from the
// ZIP64 end record alone.
struct EndRecord {
    DirectoryPlace place;
    // Where the record that gives the place lies; the directory has to end before it.
    std::uint64_t placeGivenAt = 0;
    // The classic record's own fields say the same as the ZIP64 one, where they are not saturated.
    bool classicAgrees = true;
};

// The central directory that libzip reads, walked in the archive's bytes, for what libzip does not tell:
// where each entry's data lies. libzip tries every end record in the archive's last 64 KiB and, when
// several name a directory, keeps one by how consistent it looks. Rather than follow that choice, every
// end record from which libzip could read a directory with entries has to name the same one; an archive
// that names two is refused, since bounds computed on one would not hold for the other.
class CentralDirectory {
public:
    explicit CentralDirectory(const ArchiveBytes& bytes) : bytes_(bytes) {}

    // One record per entry, in libzip's order, of the directory of listedCount entries that libzip lists.
    std::vector<DirectoryRecord> Records(zip_uint64_t listedCount) const {
        const auto named = TheNamedDirectory();
        const zip_uint64_t namedCount = named ? named->place.count : 0;
        if (namedCount != listedCount) {
            RefuseDamaged(Reason(ZIP_ER_INCONS));
        }
        return named ? Walk(*named) : std::vector<DirectoryRecord>{};
    }

private:
    static constexpr std::size_t kEndRecordSize = 22;
    static constexpr std::size_t kMaximumCommentSize = 0xFFFF;
    static constexpr std::size_t kZip64LocatorSize = 20;
    static constexpr std::size_t kZip64EndRecordSize = 56;
    static constexpr std::size_t kDirectoryHeaderSize = 46;
    static constexpr std::size_t kLocalHeaderSize = 30;
    static constexpr std::uint64_t kEndRecordSignature = 0x06054b50;
    static constexpr std::uint64_t kZip64LocatorSignature = 0x07064b50;
    static constexpr std::uint64_t kZip64EndRecordSignature = 0x06064b50;
    static constexpr std::uint64_t kDirectoryHeaderSignature = 0x02014b50;
    static constexpr std::uint64_t kLocalHeaderSignature = 0x04034b50;
    static constexpr std::uint64_t kInZip64Field = 0xFFFFFFFF;
    static constexpr std::uint64_t kCountInZip64Field = 0xFFFF;
    static constexpr std::uint64_t kZip64ExtraField = 0x0001;
    static constexpr std::size_t kStoredSizeField = 20;
    static constexpr std::size_t kUnpackedSizeField = 24;
    static constexpr std::size_t kLocalHeaderField = 42;
    static constexpr std::array kZip64Order = {kUnpackedSizeField, kStoredSizeField, kLocalHeaderField};
    // libzip looks for end records in this many bytes at the archive's end; where the archive is longer,
    // the first 20 of them are left for a ZIP64 locator.
    static constexpr std::uint64_t kSearchedTail = kMaximumCommentSize + kEndRecordSize + kZip64LocatorSize;

    const ArchiveBytes& bytes_;

    bool Fits(std::uint64_t at, std::uint64_t length) const {
        return at <= bytes_.Size() && length <= bytes_.Size() - at;
    }

    static std::uint64_t LittleEndian(std::span<const std::byte> raw) {
        std::uint64_t number = 0;
        for (std::size_t byte = raw.size(); byte-- > 0;) {
            number = (number << 8) | std::to_integer<std::uint64_t>(raw[byte]);
        }
        return number;
    }

    // The little-endian number of width bytes at at; all bits set where it does not fit, which is no
    // signature and no offset that fits.
    std::uint64_t Number(std::uint64_t at, std::size_t width) const {
        std::array<std::byte, 8> raw{};
        if (width > raw.size() || !bytes_.Read(at, std::span(raw.data(), width))) {
            return UINT64_MAX;
        }
        return LittleEndian(std::span(raw.data(), width));
    }

    // Where libzip looks for an end record: every place of the searched tail that holds its signature.
    std::vector<std::uint64_t> EndRecordCandidates() const {
        if (bytes_.Size() < kEndRecordSize) {
            return {};
        }
        const std::uint64_t first =
            bytes_.Size() >= kSearchedTail ? bytes_.Size() - kSearchedTail + kZip64LocatorSize : 0;
        std::vector<std::byte> tail(static_cast<std::size_t>(bytes_.Size() - first));
        if (!bytes_.Read(first, tail)) {
            return {};
        }
        std::vector<std::uint64_t> candidates;
        for (std::size_t at = 0; at + kEndRecordSize <= tail.size(); ++at) {
            if (LittleEndian(std::span(tail).subspan(at, 4)) == kEndRecordSignature) {
                candidates.push_back(first + at);
            }
        }
        return candidates;
    }

    // The one directory with entries that the end records name; nothing when none names one.
    std::optional<EndRecord> TheNamedDirectory() const {
        std::optional<EndRecord> named;
        for (const std::uint64_t at : EndRecordCandidates()) {
            const auto record = EndRecordAt(at);
            if (!record || !record->place.NamesEntries()) {
                continue; // libzip reads no entry from there
            }
            if (named && named->place != record->place) {
                RefuseDamaged("es nennt mehrere Inhaltsverzeichnisse, die sich widersprechen");
            }
            if (!record->classicAgrees) {
                RefuseDamaged("sein ZIP64-Endeintrag widerspricht dem gewöhnlichen");
            }
            named = record;
        }
        return named;
    }

    // The end record at at as libzip reads it; nothing where libzip reads no directory from it. What
    // libzip refuses here is refused alike; anything else counts, so that every directory libzip may
    // read is seen.
    std::optional<EndRecord> EndRecordAt(std::uint64_t at) const {
        if (Number(at + 20, 2) > bytes_.Size() - at - kEndRecordSize) {
            return std::nullopt; // the comment would run past the archive's end
        }
        EndRecord record{{Number(at + 16, 4), Number(at + 12, 4), Number(at + 10, 2)}, at, true};
        if (at >= kZip64LocatorSize && Number(at - kZip64LocatorSize, 4) == kZip64LocatorSignature) {
            const auto zip64 = Zip64EndRecordBefore(at - kZip64LocatorSize);
            if (!zip64) {
                return std::nullopt;
            }
            record = *zip64;
            record.classicAgrees = ClassicAgrees(at, record.place);
        } else if (Number(at + 4, 4) != 0 || Number(at + 8, 2) != Number(at + 10, 2)) {
            return std::nullopt; // another disk, or another count on this disk than in all
        }
        const DirectoryPlace& place = record.place;
        if (place.size > UINT64_MAX - place.offset || place.offset + place.size > at) {
            return std::nullopt;
        }
        // A directory with entries begins with a record.
        if (place.NamesEntries() && Number(place.offset, 4) != kDirectoryHeaderSignature) {
            return std::nullopt;
        }
        return record;
    }

    // The ZIP64 end record that the locator at locator points to.
    std::optional<EndRecord> Zip64EndRecordBefore(std::uint64_t locator) const {
        const std::uint64_t at = Number(locator + 8, 8);
        if (at > INT64_MAX || at + kZip64EndRecordSize > locator ||
            Number(at, 4) != kZip64EndRecordSignature) {
            return std::nullopt;
        }
        const DirectoryPlace place{Number(at + 48, 8), Number(at + 40, 8), Number(at + 32, 8)};
        if (Number(at + 24, 8) != place.count || place.offset > INT64_MAX ||
            place.count > place.size / kDirectoryHeaderSize) {
            return std::nullopt;
        }
        return EndRecord{place, at, true};
    }

    // Whether the classic end record at at gives the ZIP64 one's numbers wherever it does not leave them to
    // it by a saturated field.
    bool ClassicAgrees(std::uint64_t at, const DirectoryPlace& zip64) const {
        const auto agrees = [this, at](std::size_t field, std::size_t width, std::uint64_t zip64Value) {
            const std::uint64_t value = Number(at + field, width);
            return value == (width == 2 ? kCountInZip64Field : kInZip64Field) || value == zip64Value;
        };
        return agrees(8, 2, zip64.count) && agrees(10, 2, zip64.count) && agrees(12, 4, zip64.size) &&
               agrees(16, 4, zip64.offset);
    }

    [[noreturn]] static void RefuseMisfit() {
        RefuseDamaged("sein Endeintrag passt nicht zu seinem Inhaltsverzeichnis");
    }

    // The records of the directory, which has to hold exactly as many as its end record counts, in
    // exactly as many bytes as it says, and end before that record.
    std::vector<DirectoryRecord> Walk(const EndRecord& named) const {
        const std::uint64_t end = named.place.offset + named.place.size;
        if (end > named.placeGivenAt) {
            RefuseMisfit();
        }
        std::vector<DirectoryRecord> records;
        std::uint64_t at = named.place.offset;
        for (zip_uint64_t entry = 0; entry < named.place.count; ++entry) {
            const auto record = RecordAt(at);
            if (!record) {
                RefuseDamaged(Reason(ZIP_ER_INCONS));
            }
            records.push_back(*record);
            at += kDirectoryHeaderSize + Number(at + 28, 2) + Number(at + 30, 2) + Number(at + 32, 2);
            if (at > end) {
                RefuseMisfit();
            }
        }
        if (at != end) {
            RefuseMisfit();
        }
        return records;
    }

    // A number of the record at at from its field at field, or, when that field is saturated, from the
    // record's ZIP64 extra field. That field holds the unpacked size, the stored size and the local
    // header's offset, in this order, each only when its own field is saturated.
    std::optional<std::uint64_t> RecordValue(std::uint64_t at, std::size_t field, std::uint64_t extraStart,
                                             std::uint64_t extraLength) const {
        const std::uint64_t value = Number(at + field, 4);
        if (value != kInZip64Field) {
            return value;
        }
        std::uint64_t skipped = 0;
        for (const std::size_t earlier : kZip64Order) {
            if (earlier == field) {
                break;
            }
            skipped += Number(at + earlier, 4) == kInZip64Field ? 8 : 0;
        }
        for (std::uint64_t extra = extraStart; extra + 4 <= extraStart + extraLength;) {
            const std::uint64_t length = Number(extra + 2, 2);
            if (Number(extra, 2) == kZip64ExtraField) {
                return skipped + 8 <= length ? std::optional(Number(extra + 4 + skipped, 8)) : std::nullopt;
            }
            extra += 4 + length;
        }
        return std::nullopt;
    }

    std::optional<DirectoryRecord> RecordAt(std::uint64_t at) const {
        if (!Fits(at, kDirectoryHeaderSize) || Number(at, 4) != kDirectoryHeaderSignature) {
            return std::nullopt;
        }
        const std::uint64_t nameLength = Number(at + 28, 2);
        const std::uint64_t extraLength = Number(at + 30, 2);
        const std::uint64_t nameStart = at + kDirectoryHeaderSize;
        std::vector<std::byte> name(nameLength);
        if (!Fits(nameStart, nameLength + extraLength) || !bytes_.Read(nameStart, name)) {
            return std::nullopt;
        }
        const auto offset = RecordValue(at, kLocalHeaderField, nameStart + nameLength, extraLength);
        if (!offset || !Fits(*offset, kLocalHeaderSize) || Number(*offset, 4) != kLocalHeaderSignature) {
            return std::nullopt;
        }
        const std::uint64_t headerSize = kLocalHeaderSize + Number(*offset + 26, 2) + Number(*offset + 28, 2);
        if (!Fits(*offset, headerSize)) {
            return std::nullopt;
        }
        DirectoryRecord record;
        record.nameHoldsNul = std::find(name.begin(), name.end(), std::byte{0}) != name.end();
        record.localHeader = *offset;
        record.dataBegin = *offset + headerSize;
        return record;
    }
};

// Names, kinds and modes; the data is not read here.
Entry CheckedEntry(zip_t* archive, const ArchiveBytes& bytes, zip_uint64_t index,
                   const DirectoryRecord& record) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
        RefuseDamaged(Reason(zip_get_error(archive)));
    }
    Entry entry;
    entry.index = index;
    entry.name = name;
    if (record.nameHoldsNul) {
        RefuseEntry(entry.name, "ein Nullzeichen im Namen");
    }
    const auto placement = PlacementOf(entry.name);
    if (!placement) {
        RefuseEntry(entry.name);
    }
    entry.relative = placement->relative;
    entry.isFolder = placement->isFolder;

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0 ||
        (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
        RefuseDamaged(Reason(zip_get_error(archive)), entry.name);
    }
    entry.size = stat.size;
    entry.storedSize = stat.comp_size;
    if (record.dataBegin > bytes.Size() || entry.storedSize > bytes.Size() - record.dataBegin) {
        RefuseDamaged(Reason(ZIP_ER_INCONS), entry.name);
    }
    entry.dataStart = record.localHeader;
    entry.dataEnd = record.dataBegin + entry.storedSize;
    if (entry.isFolder && entry.size > 0) {
        RefuseEntry(entry.name, "ein Ordner mit Inhalt");
    }

    const auto mode = RecordedUnixMode(archive, entry);
    // A link planted by the archive would carry later writes wherever it points.
    if (mode && (*mode & kFileKindBits) == kSymbolicLinkKind) {
        RefuseEntry(entry.name, "eine symbolische Verknüpfung");
    }
    if (mode && (*mode & kPermissionBits) != 0) {
        entry.permissions = std::filesystem::perms(*mode & kPermissionBits);
    }
    return entry;
}

// An archive holding "a" as a file and "a/b" would replace one with the other halfway through.
void RefuseFilesInPlaceOfFolders(const std::vector<Entry>& entries) {
    std::set<std::filesystem::path> folders;
    for (const auto& entry : entries) {
        for (auto folder = entry.isFolder ? entry.relative : entry.relative.parent_path(); !folder.empty();
             folder = folder.parent_path()) {
            folders.insert(folder);
        }
    }
    for (const auto& entry : entries) {
        if (!entry.isFolder && folders.contains(entry.relative)) {
            RefuseEntry(entry.name, "eine Datei anstelle eines Ordners");
        }
    }
}

[[noreturn]] void RefuseBound(const std::string& reason) {
    throw ArchiveError("Das Archiv wird nicht entpackt: " + reason);
}

// A number with German thousands separators: "100.000".
std::string Grouped(std::uint64_t number) {
    std::string digits = std::to_string(number);
    for (auto at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, '.');
    }
    return digits;
}

// A size for the player: "5,0 MiB".
std::string SizeText(std::uint64_t bytes) {
    constexpr std::array units = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return Grouped(bytes) + " Bytes";
    }
    auto value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    const auto tenths = static_cast<std::uint64_t>(value * 10 + 0.5);
    return Grouped(tenths / 10) + "," + std::to_string(tenths % 10) + " " + units.at(unit);
}

// Several records that point at one entry's data would write it again and again: a few kilobytes of
// archive become gigabytes on disk.
void RefuseSharedData(const std::vector<Entry>& entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&entries](std::size_t left, std::size_t right) {
        return entries[left].dataStart < entries[right].dataStart;
    });
    std::optional<std::size_t> reachingFurthest;
    for (const std::size_t index : order) {
        if (reachingFurthest && entries[index].dataStart < entries[*reachingFurthest].dataEnd) {
            RefuseBound("die Einträge '" + Shown(entries[*reachingFurthest].name) + "' und '" +
                        Shown(entries[index].name) + "' teilen sich ihre Daten");
        }
        if (!reachingFurthest || entries[index].dataEnd > entries[*reachingFurthest].dataEnd) {
            reachingFurthest = index;
        }
    }
}

void RefuseHighExpansion(const std::vector<Entry>& entries, std::uint64_t maximumExpansion) {
    maximumExpansion = std::max<std::uint64_t>(maximumExpansion, 1);
    for (const auto& entry : entries) {
        const bool productFits = entry.storedSize <= UINT64_MAX / maximumExpansion;
        if (productFits && entry.size > entry.storedSize * maximumExpansion) {
            RefuseBound("der Eintrag '" + Shown(entry.name) + "' wächst beim Entpacken auf mehr als das " +
                        Grouped(maximumExpansion) + "-Fache");
        }
    }
}

std::uint64_t TotalSize(const std::vector<Entry>& entries) {
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    }
    return total;
}

// The space left on the file system that will hold targetFolder, looked at from the nearest folder
// that exists; nothing when the system cannot tell (writing will).
std::optional<std::uint64_t> FreeSpaceFor(const std::filesystem::path& targetFolder) {
    std::error_code error;
    auto existing = std::filesystem::absolute(targetFolder, error);
    while (!error && !std::filesystem::is_directory(existing, error) && existing.has_relative_path()) {
        error.clear();
        existing = existing.parent_path();
    }
    if (error) {
        return std::nullopt;
    }
    const auto space = std::filesystem::space(existing, error);
    return error ? std::nullopt : std::optional<std::uint64_t>(space.available);
}

void RefuseOversized(const std::vector<Entry>& entries, const std::filesystem::path& targetFolder,
                     std::uint64_t maximumTotalSize) {
    const std::uint64_t total = TotalSize(entries);
    if (total > maximumTotalSize) {
        RefuseBound("es entpackt zu " + SizeText(total) + ", erlaubt sind höchstens " +
                    SizeText(maximumTotalSize));
    }
    const auto free = FreeSpaceFor(targetFolder);
    if (free && total > *free) {
        RefuseBound("es entpackt zu " + SizeText(total) + ", auf dem Laufwerk von " + Quoted(targetFolder) +
                    " sind nur " + SizeText(*free) + " frei");
    }
}

std::vector<DirectoryRecord> DirectoryOf(zip_t* archive, const ArchiveBytes& bytes,
                                         std::uint64_t maximumEntryCount) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        RefuseDamaged(Reason(zip_get_error(archive)));
    }
    const auto entryCount = static_cast<zip_uint64_t>(count);
    if (entryCount > maximumEntryCount) {
        RefuseBound("es hat mehr als " + Grouped(maximumEntryCount) + " Einträge");
    }
    return CentralDirectory(bytes).Records(entryCount);
}

// Every entry, checked against every bound before any of its data is read; then the data of each is
// read through once, so a damaged entry is found before the first write.
std::vector<Entry> CheckedEntries(zip_t* archive, const ArchiveBytes& bytes,
                                  const std::filesystem::path& targetFolder, const ArchiveLimits& limits) {
    const auto records = DirectoryOf(archive, bytes, limits.maximumEntryCount);
    std::vector<Entry> entries;
    entries.reserve(records.size());
    for (zip_uint64_t index = 0; index < records.size(); ++index) {
        entries.push_back(CheckedEntry(archive, bytes, index, records[index]));
    }
    RefuseFilesInPlaceOfFolders(entries);
    RefuseSharedData(entries);
    RefuseHighExpansion(entries, limits.maximumExpansion);
    RefuseOversized(entries, targetFolder, limits.maximumTotalSize);
    for (const auto& entry : entries) {
        if (!entry.isFolder) {
            ReadThrough(archive, entry, [](std::span<const char>) {});
        }
    }
    return entries;
}

bool LiesWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// root is canonical. An existing symbolic link on the entry's way that leads out of root would carry
// the write (or the creation of folders) outside; the last part counts too, though a replacement
// only swaps a link there for a file.
void RefuseLinksLeading(const std::filesystem::path& root, const Entry& entry) {
    auto current = root;
    for (const auto& part : entry.relative) {
        current /= part;
        std::error_code error;
        const auto status = std::filesystem::symlink_status(current, error);
        if (error || !std::filesystem::exists(status)) {
            return; // nothing below exists; writing will tell about a part that cannot be looked at
        }
        if (!std::filesystem::is_symlink(status)) {
            continue;
        }
        const auto resolved = std::filesystem::weakly_canonical(current, error);
        if (error || !LiesWithin(resolved, root)) {
            throw ArchiveError("Der Eintrag '" + Shown(entry.name) +
                               "' des Archivs führt über die Verknüpfung " + Quoted(current) +
                               " aus dem Zielordner hinaus");
        }
    }
}

void CreateFolders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::filesystem::filesystem_error(
            "Der Ordner " + Quoted(folder) + " kann nicht angelegt werden", folder, error);
    }
}

std::filesystem::path CanonicalFolder(const std::filesystem::path& folder) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(folder, error);
    if (error) {
        throw std::filesystem::filesystem_error(
            "Der Pfad des Ordners " + Quoted(folder) + " kann nicht bestimmt werden", folder, error);
    }
    return canonical;
}

// An existing file keeps its mode; a new one gets the archive's bits or the writer's default.
std::optional<std::filesystem::perms> PermissionsFor(const std::filesystem::path& target,
                                                     const Entry& entry) {
    std::error_code error;
    const auto existing = std::filesystem::symlink_status(target, error);
    if (!error && std::filesystem::is_regular_file(existing)) {
        return existing.permissions() & std::filesystem::perms::all;
    }
    return entry.permissions;
}

void WriteEntry(zip_t* archive, const std::filesystem::path& root, const Entry& entry) {
    RefuseLinksLeading(root, entry);
    const auto target = root / entry.relative;
    if (entry.isFolder) {
        CreateFolders(target);
        return;
    }
    CreateFolders(target.parent_path());
    FileReplacement replacement(target, PermissionsFor(target, entry), Durability::EachFile);
    ReadThrough(archive, entry, [&replacement](std::span<const char> chunk) { replacement.Write(chunk); });
    replacement.Commit();
}

void Extract(const ArchiveBytes& archive, const std::filesystem::path& targetFolder,
             const ArchiveLimits& limits) {
    const Archive opened = OpenArchive(archive);
    const auto entries = CheckedEntries(opened.get(), archive, targetFolder, limits);

    std::error_code error;
    if (std::filesystem::is_directory(targetFolder, error)) {
        const auto root = CanonicalFolder(targetFolder);
        for (const auto& entry : entries) {
            RefuseLinksLeading(root, entry);
        }
    }

    CreateFolders(targetFolder);
    const auto root = CanonicalFolder(targetFolder);
    for (const auto& entry : entries) {
        WriteEntry(opened.get(), root, entry);
    }
}

} // namespace

void ExtractZipArchive(std::span<const std::byte> archive, const std::filesystem::path& targetFolder,
                       const ArchiveLimits& limits) {
    Extract(ArchiveBytes(archive), targetFolder, limits);
}

void ExtractZipArchive(const std::filesystem::path& archiveFile, const std::filesystem::path& targetFolder,
                       const ArchiveLimits& limits) {
    Extract(ArchiveBytes(archiveFile), targetFolder, limits);
}

} // namespace launcher
