#pragma once

// The central directory of a ZIP archive read from the archive's bytes, for what libzip does not tell:
// where each entry's data lies, and names that hold NUL bytes. Internal to the extractor.

#include "common/ZipArchiveBytes.h"

#include <cstdint>
#include <vector>

namespace launcher::zip {

// What the central directory records of an entry beyond libzip's view of it.
struct DirectoryRecord {
    // Reading names, libzip turns each NUL byte into a space, so NUL bytes are looked for here.
    bool nameHoldsNul = false;
    // The entry's local header, and where its data begins after it: libzip reads the data from there
    // without asking whether another record points at the same bytes.
    std::uint64_t localHeader = 0;
    std::uint64_t dataBegin = 0;
};

// One record per entry, in libzip's order, of the directory of listedCount entries that libzip lists.
// Refuses the archive as damaged (ArchiveError) when its end records name directories that disagree, or
// one that does not fit them or does not hold listedCount entries.
std::vector<DirectoryRecord> CentralDirectoryRecords(const ArchiveBytes& bytes, std::uint64_t listedCount);

} // namespace launcher::zip
