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

// The bytes of one local entry: its header, then the data stored as it is (no compression). A ZIP64
// header saturates both sizes and keeps them in its ZIP64 extra field.
std::string StoredLocalEntry(const std::string& name, const std::string& data, bool zip64 = false);

// A record of the central directory: the name it gives, where its local header lies in the archive,
// and the data stored there (for the sizes and the checksum it records).
struct CentralRecord {
    std::string name;
    std::uint64_t localHeaderOffset = 0;
    std::string data;
    // Both sizes and the offset saturated in their own fields and kept in the ZIP64 extra field.
    bool zip64 = false;
};

// The central directory of the records, in their order.
std::string CentralDirectoryOf(const std::vector<CentralRecord>& records);

// What an end record says of the central directory it names.
struct DirectoryFields {
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
};

// The classic end record with its comment. A number too wide for its field is saturated, as ZIP64
// archives write it.
std::string EndRecord(const DirectoryFields& fields, const std::string& comment = {});

// The ZIP64 end record, to lie at offset at of the archive, and its locator after it; the classic end
// record follows them.
std::string Zip64EndRecord(const DirectoryFields& fields, std::uint64_t at);

// The local part as given, then a central directory of the records and its end record (with the ZIP64
// end record for more than 65,535 records or for ZIP64 records): layouts libzip does not write, such as
// several records that point at one entry's data, and archives of many entries written quickly.
std::vector<std::byte> MakeRawZipArchive(const std::string& localPart,
                                         const std::vector<CentralRecord>& records);

// Archive text, such as the pieces above put together, as bytes.
std::vector<std::byte> AsBytes(const std::string& text);

// The names of the entries that libzip lists when it opens the archive as the extractor does; nothing
// when it cannot open it.
std::optional<std::vector<std::string>> NamesListedByLibzip(const std::vector<std::byte>& archive);

} // namespace launcher::testkit
