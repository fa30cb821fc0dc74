#include "testkit/ZipWriter.h"

#include "common/ZipHandles.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <zip.h>

namespace launcher::testkit {

namespace {

// Stands for a NUL byte in a name while libzip writes it; names of tests do not use it otherwise.
constexpr char kNulStandIn = '\x01';

// Signature 4 bytes, then 2+2+2+2 for the disks and counts, 4+4 for the directory's size and
// offset, and 2 for the comment length: 22 bytes, all zero after the signature for an empty
// archive.
constexpr std::size_t kEndRecordSize = 22;
constexpr std::array kEndRecordSignature = {std::byte{'P'}, std::byte{'K'}, std::byte{5}, std::byte{6}};

using zip::Archive;
using zip::ErrorRecord;
using zip::Source;

// Adds libzip's message for the error to the step that failed, so a broken test archive names the
// entry and the cause.
[[noreturn]] void Fail(const std::string& what, zip_error_t* error) {
    throw std::runtime_error("ZIP test archive: " + what + ": " + zip_error_strerror(error));
}

std::string WithStandIns(std::string name) {
    std::replace(name.begin(), name.end(), '\0', kNulStandIn);
    return name;
}

// The buffer source points at entry.content without copying it, and libzip reads it when the
// archive is closed, so the entries must outlive the zip_close in MakeZipArchive.
void AddEntry(zip_t* archive, const ZipEntrySpec& entry, const std::string& storedName) {
    Source data(zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0));
    if (!data) {
        Fail("source for " + storedName, zip_get_error(archive));
    }
    const zip_int64_t index = zip_file_add(archive, storedName.c_str(), data.get(), ZIP_FL_ENC_GUESS);
    if (index < 0) {
        Fail("adding " + storedName, zip_get_error(archive));
    }
    data.release(); // the archive owns it now
    const auto at = static_cast<zip_uint64_t>(index);
    // The Unix mode goes in the upper 16 bits of the external attributes; for example 0100755 <<
    // 16 marks a regular file with mode 755, while entries without a mode are marked as made on
    // DOS with attributes 0.
    const int result = entry.unixMode ? zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                                                         *entry.unixMode << 16)
                                      : zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0);
    if (result != 0) {
        Fail("attributes of " + storedName, zip_get_error(archive));
    }
}

// Must run after zip_close, because libzip writes the archive into the buffer source only when it
// closes.
std::vector<std::byte> ContentOf(zip_source_t* written) {
    if (zip_source_is_deleted(written) != 0) {
        // libzip writes nothing for an archive without entries; a ZIP reader expects the end record.
        std::vector<std::byte> endRecordOnly(kEndRecordSize);
        std::copy(kEndRecordSignature.begin(), kEndRecordSignature.end(), endRecordOnly.begin());
        return endRecordOnly;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size from stat sizes the vector, so a short read is treated as a failure rather than
    // returning a truncated archive.
    if (zip_source_stat(written, &stat) != 0 || zip_source_open(written) != 0) {
        Fail("reading the written archive", zip_source_error(written));
    }
    std::vector<std::byte> bytes(stat.size);
    const zip_int64_t read = zip_source_read(written, bytes.data(), bytes.size());
    zip_source_close(written);
    if (read != static_cast<zip_int64_t>(bytes.size())) {
        Fail("reading the written archive", zip_source_error(written));
    }
    return bytes;
}

// Overwrites in place, so from and to must have the same length; the search resumes after each
// match, so overlapping matches are not rewritten twice.
void ReplaceAll(std::vector<std::byte>& bytes, const std::string& from, const std::string& to) {
    const auto asBytes = [](const std::string& text) {
        std::vector<std::byte> result(text.size());
        std::transform(text.begin(), text.end(), result.begin(), [](char c) { return std::byte(c); });
        return result;
    };
    const auto needle = asBytes(from);
    const auto replacement = asBytes(to);
    for (auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()); at != bytes.end();
         at = std::search(at + static_cast<std::ptrdiff_t>(needle.size()), bytes.end(), needle.begin(),
                          needle.end())) {
        std::copy(replacement.begin(), replacement.end(), at);
    }
}

// Bitwise CRC over every byte, least significant bit first; 0U - (crc & 1) is all ones when the
// low bit is set and zero otherwise, so the constant is XORed in only for set bits.
std::uint32_t Crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char byte : data) {
        crc ^= static_cast<unsigned char>(byte);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320 & (0U - (crc & 1)));
        }
    }
    return ~crc;
}

// Appends number as width little-endian bytes.
void Put(std::string& out, std::uint64_t number, int width) {
    // For example Put(out, 0x0102, 2) appends 0x02 then 0x01; bits beyond width bytes are dropped.
    for (int byte = 0; byte < width; ++byte) {
        out += static_cast<char>((number >> (8 * byte)) & 0xFF);
    }
}

constexpr std::uint64_t kSaturated16 = 0xFFFF;
constexpr std::uint64_t kSaturated32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64ExtraField = 0x0001;

// Version needed, flags, method (stored), time, date, checksum and both sizes: the same in the local
// header and the central directory. ZIP64 saturates the sizes, which its extra field then holds.
void PutEntryFields(std::string& out, const std::string& data, bool zip64) {
    // Version needed, flags, method and time are written in that order; flags, method and time
    // stay 0, so the data is stored uncompressed.
    constexpr int kVersionNeeded = 10;
    constexpr int kZip64VersionNeeded = 45;
    constexpr int kDosDate = 0x5821; // 2024-01-01
    Put(out, zip64 ? kZip64VersionNeeded : kVersionNeeded, 2);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, kDosDate, 2);
    Put(out, Crc32(data), 4);
    Put(out, zip64 ? kSaturated32 : data.size(), 4);
    Put(out, zip64 ? kSaturated32 : data.size(), 4);
}

// A ZIP64 extra field holding the given numbers, eight bytes each.
std::string Zip64Extra(const std::vector<std::uint64_t>& numbers) {
    // The length field counts only the data after the 4-byte header: two sizes give 16, and sizes
    // plus offset give 24.
    std::string extra;
    Put(extra, kZip64ExtraField, 2);
    Put(extra, 8 * numbers.size(), 2);
    for (const std::uint64_t number : numbers) {
        Put(extra, number, 8);
    }
    return extra;
}

} // namespace

std::string StoredLocalEntry(const std::string& name, const std::string& data, bool zip64) {
    // The local ZIP64 extra field holds the uncompressed and compressed sizes, which are equal
    // because the data is stored as it is.
    const std::string extra = zip64 ? Zip64Extra({data.size(), data.size()}) : "";
    std::string entry = "PK\x03\x04";
    PutEntryFields(entry, data, zip64);
    Put(entry, name.size(), 2);
    Put(entry, extra.size(), 2);
    // Layout is header, name, extra field, then data; the caller sums these lengths to place the
    // next entry and to fill CentralRecord::localHeaderOffset.
    return entry + name + extra + data;
}

std::string CentralDirectoryOf(const std::vector<CentralRecord>& records) {
    std::string directory;
    for (const auto& record : records) {
        // The central extra field adds the local header offset as a third number, after the two
        // sizes, matching the offset that is saturated below.
        const std::string extra =
            record.zip64 ? Zip64Extra({record.data.size(), record.data.size(), record.localHeaderOffset})
                         : "";
        directory += "PK\x01\x02";
        Put(directory, 0x031E, 2); // made by Unix, version 3.0
        PutEntryFields(directory, record.data, record.zip64);
        Put(directory, record.name.size(), 2);
        Put(directory, extra.size(), 2);
        Put(directory, 0, 2); // comment
        Put(directory, 0, 2); // disk
        Put(directory, 0, 2); // internal attributes
        // Every record gets the same fixed Unix mode in the upper 16 bits, shifted in the same way
        // as in AddEntry.
        Put(directory, 0100644U << 16, 4);
        Put(directory, record.zip64 ? kSaturated32 : record.localHeaderOffset, 4);
        directory += record.name + extra;
    }
    return directory;
}

std::string EndRecord(const DirectoryFields& fields, const std::string& comment) {
    std::string record = "PK\x05\x06";
    Put(record, 0, 2); // this disk
    Put(record, 0, 2); // the directory's disk
    // Entries on this disk and entries in total are equal in a one-disk archive; for example a
    // count of 70000 is written as 0xFFFF, which tells readers to look in the ZIP64 end record.
    Put(record, std::min(fields.count, kSaturated16), 2);
    Put(record, std::min(fields.count, kSaturated16), 2);
    Put(record, std::min(fields.size, kSaturated32), 4);
    Put(record, std::min(fields.offset, kSaturated32), 4);
    Put(record, comment.size(), 2);
    return record + comment;
}

std::string Zip64EndRecord(const DirectoryFields& fields, std::uint64_t at) {
    std::string records = "PK\x06\x06";
    // 2+2 for the versions, 4+4 for the disks, and four 8-byte numbers: 44 bytes follow this
    // field.
    Put(records, 44, 8);     // the size of the rest of this record
    Put(records, 0x032D, 2); // made by Unix, version 4.5
    Put(records, 45, 2);     // version needed
    Put(records, 0, 4);      // disk
    Put(records, 0, 4);      // disk of the directory
    Put(records, fields.count, 8);
    Put(records, fields.count, 8);
    Put(records, fields.size, 8);
    Put(records, fields.offset, 8);
    // The locator names disk 0 as holding the ZIP64 end record, gives its offset at, and says the
    // archive has one disk.
    records += "PK\x06\x07";
    Put(records, 0, 4);
    Put(records, at, 8);
    Put(records, 1, 4); // disks in all
    return records;
}

std::vector<std::byte> MakeRawZipArchive(const std::string& localPart,
                                         const std::vector<CentralRecord>& records) {
    const std::string directory = CentralDirectoryOf(records);
    // The directory starts right after the local part, so its offset is the local part's size.
    const DirectoryFields fields{records.size(), directory.size(), localPart.size()};
    // More records than the end record can count need the ZIP64 end record and its locator before it.
    const bool zip64 =
        records.size() > kSaturated16 ||
        std::any_of(records.begin(), records.end(), [](const auto& record) { return record.zip64; });
    std::string archive = localPart + directory;
    if (zip64) {
        // archive.size() at this point is the local part plus the directory, which is exactly
        // where the ZIP64 end record starts; for example 100 + 46 gives 146 for the locator.
        archive += Zip64EndRecord(fields, archive.size());
    }
    return AsBytes(archive + EndRecord(fields));
}

std::vector<std::byte> AsBytes(const std::string& text) {
    std::vector<std::byte> bytes(text.size());
    std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return std::byte(c); });
    return bytes;
}

std::optional<std::vector<std::string>> NamesListedByLibzip(const std::vector<std::byte>& archive) {
    ErrorRecord error;
    Source source(zip_source_buffer_create(archive.data(), archive.size(), 0, error.get()));
    if (!source) {
        return std::nullopt;
    }
    // Opened read-only, as the extractor opens archives, so the names come from libzip's own
    // parsing, hostile layouts included.
    const Archive opened(zip_open_from_source(source.get(), ZIP_RDONLY, error.get()));
    if (!opened) {
        return std::nullopt;
    }
    // Released only after a successful open; on failure the Source handle keeps its reference.
    source.release(); // the archive frees it
    std::vector<std::string> names;
    for (zip_int64_t index = 0; index < zip_get_num_entries(opened.get(), 0); ++index) {
        // ZIP_FL_ENC_RAW returns the stored bytes without charset conversion; a name libzip cannot
        // give is listed as an empty string so the indexes still line up.
        const char* name = zip_get_name(opened.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        names.emplace_back(name == nullptr ? "" : name);
    }
    return names;
}

std::vector<std::byte> MakeZipArchive(const std::vector<ZipEntrySpec>& entries) {
    ErrorRecord error;
    const Source written(zip_source_buffer_create(nullptr, 0, 0, error.get()));
    if (!written) {
        Fail("buffer", error.get());
    }
    zip_source_keep(written.get()); // the archive's close would free it otherwise
    Archive archive(zip_open_from_source(written.get(), ZIP_TRUNCATE, error.get()));
    if (!archive) {
        zip_source_free(written.get()); // the reference the failed open did not take
        Fail("open", error.get());
    }
    for (const auto& entry : entries) {
        AddEntry(archive.get(), entry, WithStandIns(entry.name));
    }
    if (zip_close(archive.get()) != 0) {
        Fail("close", zip_get_error(archive.get()));
    }
    // zip_close has already freed the archive on success, so the handle must not close it again.
    archive.release(); // closed
    auto bytes = ContentOf(written.get());
    for (const auto& entry : entries) {
        if (entry.name.find('\0') != std::string::npos) {
            ReplaceAll(bytes, WithStandIns(entry.name), entry.name);
        }
    }
    return bytes;
}

std::string MakeZipArchiveText(const std::vector<ZipEntrySpec>& entries) {
    const auto bytes = MakeZipArchive(entries);
    std::string text(bytes.size(), '\0');
    std::transform(bytes.begin(), bytes.end(), text.begin(),
                   [](std::byte b) { return static_cast<char>(b); });
    return text;
}

} // namespace launcher::testkit
