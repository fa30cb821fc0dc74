#pragma once

// Unpacking a ZIP archive (a file, or bytes in memory) into a folder, for every archive the launcher
// installs.
//
// All entries are checked before the first file is written: a hostile or damaged archive changes
// nothing on disk. Each file is then written through FileReplacement, so an interrupted extraction
// leaves every file either old or new, never half written.
//
// Bounds come first, before any entry's data is read: an archive of a few kilobytes can otherwise
// unpack to gigabytes, by a high compression ratio or by many central-directory records that share one
// entry's data. The bounds hold for the central directory that libzip reads: an archive that names
// more than one, or whose end records do not fit the directory they name, is refused as damaged.

#include "common/Failures.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace launcher {

// An archive that cannot be read, or whose entries would write outside their folder. The message is
// German and names the entry when there is one (e.g. "Ungültiger Eintrag 'x/../../y' im Archiv").
class ArchiveError : public OutsideWorldError {
public:
    using OutsideWorldError::OutsideWorldError;
};

// The build's limit on what one archive may unpack to, in bytes (8 GiB unless the build names another).
extern const std::uint64_t kArchiveSizeLimit;

// What an archive may hold. The defaults are the launcher's; tests name smaller ones.
struct ArchiveLimits {
    std::uint64_t maximumTotalSize = kArchiveSizeLimit; // the unpacked sizes of all entries together
    std::uint64_t maximumEntryCount = 100'000;
    std::uint64_t maximumExpansion = 1'000; // an entry's unpacked size over its stored size
};

// Extracts every entry of the ZIP archive held in memory into targetFolder, which is created when
// missing. Entries go to their relative paths below it, with the sub-folders they need; a name ending
// in "/" only creates that folder. Existing files of the same paths are replaced and keep their mode;
// other files of the folder stay. A new file gets the Unix permission bits its entry records, if any.
//
// Throws ArchiveError for an archive that is damaged, is not a ZIP archive, holds an entry that
// would leave targetFolder (climbing or absolute names, symbolic links, a folder holding data, an
// existing symbolic link in the folder that leads elsewhere), or breaks a bound: entries whose data
// overlap, more entries, more unpacked bytes or a higher expansion than the limits allow, or more
// unpacked bytes than the file system of targetFolder has free. std::filesystem::filesystem_error for a
// disk that refuses.
void ExtractZipArchive(std::span<const std::byte> archive, const std::filesystem::path& targetFolder,
                       const ArchiveLimits& limits = {});

// The same for an archive in a file, read from there piece by piece: an archive is never held whole in
// memory. std::filesystem::filesystem_error when the file cannot be read.
void ExtractZipArchive(const std::filesystem::path& archiveFile, const std::filesystem::path& targetFolder,
                       const ArchiveLimits& limits = {});

} // namespace launcher
