#include "common/ZipExtraction.h"

#include "BuildSettingsValues.h"
#include "common/FileReplacement.h"
#include "common/ZipArchiveBytes.h"
#include "common/ZipCentralDirectory.h"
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
// The Unix mode lies in the upper half of an entry's external attributes.
constexpr unsigned kUnixModeShift = 16;
// The Unix mode is archive data, the same whatever system unpacks it: the kind of file in its upper bits
// (S_IFMT), a symbolic link being one kind (S_IFLNK), and the permission bits below.
using UnixMode = std::uint32_t;
constexpr UnixMode kFileKindBits = 0170000;
constexpr UnixMode kSymbolicLinkKind = 0120000;
constexpr UnixMode kPermissionBits = 0777;

using zip::Archive;
using zip::ArchiveBytes;
using zip::DirectoryRecord;
using zip::ErrorRecord;
using zip::OpenEntry;
using zip::Reason;
using zip::RefuseDamaged;
using zip::Shown;
using zip::Source;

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
    return zip::CentralDirectoryRecords(bytes, entryCount);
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
