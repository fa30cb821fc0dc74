#include "common/ZipExtraction.h"

#include "common/Descriptor.h"
#include "common/FileReplacement.h"
#include "common/ZipHandles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace launcher {

namespace {

constexpr std::size_t kReadChunkSize = 64 * 1024;
// Entry names reach the player's page; longer ones are cut.
constexpr std::size_t kShownNameLength = 200;
// The Unix mode lies in the upper half of an entry's external attributes.
constexpr unsigned kUnixModeShift = 16;
constexpr mode_t kPermissionBits = 0777;

using zip::Archive;
using zip::ErrorRecord;
using zip::OpenEntry;
using zip::Source;

std::string Reason(const zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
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
        return "Fehler " + std::to_string(zip_error_code_zip(error)) + " der ZIP-Bibliothek";
    }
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
    quoted += path.string();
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
        descriptor_ = Descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (!descriptor_ || ::fstat(descriptor_.get(), &status) != 0) {
            throw std::filesystem::filesystem_error("Das Archiv kann nicht gelesen werden", file,
                                                    std::error_code(errno, std::generic_category()));
        }
        size_ = static_cast<std::uint64_t>(status.st_size);
    }

    std::uint64_t Size() const { return size_; }

    // Copies length bytes from at; false when they do not lie within the archive.
    bool Read(std::uint64_t at, std::span<std::byte> into) const {
        if (at > size_ || into.size() > size_ - at) {
            return false;
        }
        if (!descriptor_) {
            std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
            return true;
        }
        for (std::size_t done = 0; done < into.size();) {
            const ssize_t count = ::pread(descriptor_.get(), into.data() + done, into.size() - done,
                                          static_cast<off_t>(at + done));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(count);
        }
        return true;
    }

    Source OpenSource(zip_error_t* error) const {
        if (descriptor_) {
            return Source(zip_source_file_create(file_.c_str(), 0, -1, error));
        }
        return Source(zip_source_buffer_create(memory_.data(), memory_.size(), 0, error));
    }

private:
    std::span<const std::byte> memory_;
    std::filesystem::path file_;
    Descriptor descriptor_;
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
    zip_uint64_t size = 0;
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
            placement.relative /= std::string(part);
        }
    }
    // "a/." would write a file over the folder that holds it.
    if (!placement.isFolder && part == ".") {
        return std::nullopt;
    }
    return placement;
}

std::optional<mode_t> RecordedUnixMode(zip_t* archive, const Entry& entry) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, entry.index, 0, &system, &attributes) != 0) {
        RefuseDamaged(Reason(zip_get_error(archive)), entry.name);
    }
    if (system != ZIP_OPSYS_UNIX && system != ZIP_OPSYS_OS_X) {
        return std::nullopt;
    }
    return static_cast<mode_t>(attributes >> kUnixModeShift);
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
        consume(std::span<const char>(chunk.data(), static_cast<std::size_t>(read)));
    }
    if (total != entry.size) {
        RefuseDamaged("die Größe stimmt nicht", entry.name);
    }
}

// Reading names, libzip turns each NUL byte into a space, so NUL bytes are looked for in the central
// directory itself. The walk starts from each end record, last first, and counts where it reads the
// expected number of entries; a layout it cannot follow tells nothing (libzip's names hold no NUL).
class CentralDirectoryNames {
public:
    CentralDirectoryNames(const ArchiveBytes& bytes, zip_uint64_t entryCount)
        : bytes_(bytes), entryCount_(entryCount) {}

    // The index of the first entry whose recorded name holds a NUL byte.
    std::optional<zip_uint64_t> FirstHoldingNul() const {
        if (bytes_.Size() < kEndRecordSize) {
            return std::nullopt;
        }
        const std::uint64_t lowest = bytes_.Size() > kEndRecordSize + kMaximumCommentSize
                                         ? bytes_.Size() - kEndRecordSize - kMaximumCommentSize
                                         : 0;
        for (std::uint64_t at = bytes_.Size() - kEndRecordSize + 1; at-- > lowest;) {
            if (Number(at, 4) != kEndRecordSignature) {
                continue;
            }
            if (const auto offset = DirectoryOffset(at)) {
                if (const Walk walk = WalkFrom(*offset); walk.followed) {
                    return walk.holdingNul;
                }
            }
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kEndRecordSize = 22;
    static constexpr std::size_t kMaximumCommentSize = 0xFFFF;
    static constexpr std::size_t kZip64LocatorSize = 20;
    static constexpr std::size_t kDirectoryHeaderSize = 46;
    static constexpr std::uint64_t kEndRecordSignature = 0x06054b50;
    static constexpr std::uint64_t kZip64LocatorSignature = 0x07064b50;
    static constexpr std::uint64_t kZip64EndRecordSignature = 0x06064b50;
    static constexpr std::uint64_t kDirectoryHeaderSignature = 0x02014b50;
    static constexpr std::uint64_t kOffsetInZip64Record = 0xFFFFFFFF;

    struct Walk {
        bool followed = false;
        std::optional<zip_uint64_t> holdingNul;
    };

    bool Fits(std::uint64_t at, std::uint64_t length) const {
        return at <= bytes_.Size() && length <= bytes_.Size() - at;
    }

    // The little-endian number of width bytes at at; all bits set where it does not fit, which is no
    // signature and no offset that fits.
    std::uint64_t Number(std::uint64_t at, std::size_t width) const {
        std::array<std::byte, 8> raw{};
        if (width > raw.size() || !bytes_.Read(at, std::span(raw.data(), width))) {
            return UINT64_MAX;
        }
        std::uint64_t number = 0;
        for (std::size_t byte = width; byte-- > 0;) {
            number = (number << 8) | std::to_integer<std::uint64_t>(raw[byte]);
        }
        return number;
    }

    std::optional<std::uint64_t> DirectoryOffset(std::size_t endRecord) const {
        const std::uint64_t offset = Number(endRecord + 16, 4);
        if (offset != kOffsetInZip64Record) {
            return offset;
        }
        if (endRecord < kZip64LocatorSize ||
            Number(endRecord - kZip64LocatorSize, 4) != kZip64LocatorSignature) {
            return std::nullopt;
        }
        const std::uint64_t zip64Record = Number(endRecord - kZip64LocatorSize + 8, 8);
        if (Number(zip64Record, 4) != kZip64EndRecordSignature) {
            return std::nullopt;
        }
        return Number(zip64Record + 48, 8);
    }

    Walk WalkFrom(std::uint64_t at) const {
        Walk walk;
        for (zip_uint64_t entry = 0; entry < entryCount_; ++entry) {
            if (!Fits(at, kDirectoryHeaderSize) || Number(at, 4) != kDirectoryHeaderSignature) {
                return {};
            }
            const std::uint64_t nameLength = Number(at + 28, 2);
            const std::uint64_t extraLength = Number(at + 30, 2);
            const std::uint64_t commentLength = Number(at + 32, 2);
            const std::uint64_t nameStart = at + kDirectoryHeaderSize;
            if (!Fits(nameStart, nameLength)) {
                return {};
            }
            std::vector<std::byte> name(nameLength);
            if (!bytes_.Read(nameStart, name)) {
                return {};
            }
            if (!walk.holdingNul && std::find(name.begin(), name.end(), std::byte{0}) != name.end()) {
                walk.holdingNul = entry;
            }
            at = nameStart + nameLength + extraLength + commentLength;
        }
        walk.followed = true;
        return walk;
    }

    const ArchiveBytes& bytes_;
    zip_uint64_t entryCount_;
};

Entry CheckedEntry(zip_t* archive, zip_uint64_t index, bool nameHoldsNul) {
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
        RefuseDamaged(Reason(zip_get_error(archive)));
    }
    Entry entry;
    entry.index = index;
    entry.name = name;
    if (nameHoldsNul) {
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
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
        RefuseDamaged(Reason(zip_get_error(archive)), entry.name);
    }
    entry.size = stat.size;
    if (entry.isFolder && entry.size > 0) {
        RefuseEntry(entry.name, "ein Ordner mit Inhalt");
    }

    const auto mode = RecordedUnixMode(archive, entry);
    // A link planted by the archive would carry later writes wherever it points.
    if (mode && (*mode & S_IFMT) == S_IFLNK) {
        RefuseEntry(entry.name, "eine symbolische Verknüpfung");
    }
    if (mode && (*mode & kPermissionBits) != 0) {
        entry.permissions = std::filesystem::perms(*mode & kPermissionBits);
    }

    if (!entry.isFolder) {
        ReadThrough(archive, entry, [](std::span<const char>) {});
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

std::vector<Entry> CheckedEntries(zip_t* archive, const ArchiveBytes& bytes) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) {
        RefuseDamaged(Reason(zip_get_error(archive)));
    }
    const auto entryCount = static_cast<zip_uint64_t>(count);
    const auto nameWithNul = CentralDirectoryNames(bytes, entryCount).FirstHoldingNul();
    std::vector<Entry> entries;
    for (zip_uint64_t index = 0; index < entryCount; ++index) {
        entries.push_back(CheckedEntry(archive, index, index == nameWithNul));
    }
    RefuseFilesInPlaceOfFolders(entries);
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

void Extract(const ArchiveBytes& archive, const std::filesystem::path& targetFolder) {
    const Archive opened = OpenArchive(archive);
    const auto entries = CheckedEntries(opened.get(), archive);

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

void ExtractZipArchive(std::span<const std::byte> archive, const std::filesystem::path& targetFolder) {
    Extract(ArchiveBytes(archive), targetFolder);
}

void ExtractZipArchive(const std::filesystem::path& archiveFile, const std::filesystem::path& targetFolder) {
    Extract(ArchiveBytes(archiveFile), targetFolder);
}

} // namespace launcher
