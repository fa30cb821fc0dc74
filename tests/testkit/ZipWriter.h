#pragma once

// ZIP archives written by tests, hostile ones included: names are stored exactly as given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testkit {

struct ZipEntrySpec {
    std::string name;
    std::string content;
    // The Unix mode recorded for the entry, e.g. 0100755 for a file, 0120777 for a symbolic link whose
    // content is the link's target. Without it the entry says it was made on DOS, with no Unix mode.
    std::optional<unsigned> unixMode;
};

// The entries in order, deflated. Names with NUL bytes, which libzip cannot take, are written with a
// stand-in byte and patched into the finished archive.
std::vector<std::byte> MakeZipArchive(const std::vector<ZipEntrySpec>& entries);
// The same bytes as text, for HTTP response bodies.
std::string MakeZipArchiveText(const std::vector<ZipEntrySpec>& entries);

// The bytes of one local entry: its header, then the data stored as it is (no compression).
std::string StoredLocalEntry(const std::string& name, const std::string& data);

// A record of the central directory: the name it gives, where its local header lies in the archive,
// and the data stored there (for the sizes and the checksum it records).
struct CentralRecord {
    std::string name;
    std::uint64_t localHeaderOffset = 0;
    std::string data;
};

// The local part as given, then a central directory of the records and its end record (with the ZIP64
// end record for more than 65,535 records): layouts libzip does not write, such as several records that
// point at one entry's data, and archives of many entries written quickly.
std::vector<std::byte> MakeRawZipArchive(const std::string& localPart,
                                         const std::vector<CentralRecord>& records);

} // namespace launcher::testkit
