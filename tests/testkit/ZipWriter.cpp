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

constexpr std::size_t kEndRecordSize = 22;
constexpr std::array kEndRecordSignature = {std::byte{'P'}, std::byte{'K'}, std::byte{5}, std::byte{6}};

using zip::Archive;
using zip::ErrorRecord;
using zip::Source;

[[noreturn]] void Fail(const std::string& what, zip_error_t* error) {
    throw std::runtime_error("ZIP test archive: " + what + ": " + zip_error_strerror(error));
}

std::string WithStandIns(std::string name) {
    std::replace(name.begin(), name.end(), '\0', kNulStandIn);
    return name;
}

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
    const int result = entry.unixMode ? zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                                                         *entry.unixMode << 16)
                                      : zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0);
    if (result != 0) {
        Fail("attributes of " + storedName, zip_get_error(archive));
    }
}

std::vector<std::byte> ContentOf(zip_source_t* written) {
    if (zip_source_is_deleted(written) != 0) {
        // libzip writes nothing for an archive without entries; a ZIP reader expects the end record.
        std::vector<std::byte> endRecordOnly(kEndRecordSize);
        std::copy(kEndRecordSignature.begin(), kEndRecordSignature.end(), endRecordOnly.begin());
        return endRecordOnly;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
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
    for (int byte = 0; byte < width; ++byte) {
        out += static_cast<char>((number >> (8 * byte)) & 0xFF);
    }
}

// Version needed, flags, method (stored), time, date, checksum and both sizes: the same in the local
// header and the central directory.
void PutEntryFields(std::string& out, const std::string& data) {
    constexpr int kVersionNeeded = 10;
    constexpr int kDosDate = 0x5821; // 2024-01-01
    Put(out, kVersionNeeded, 2);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, kDosDate, 2);
    Put(out, Crc32(data), 4);
    Put(out, data.size(), 4);
    Put(out, data.size(), 4);
}

} // namespace

std::string StoredLocalEntry(const std::string& name, const std::string& data) {
    std::string entry = "PK\x03\x04";
    PutEntryFields(entry, data);
    Put(entry, name.size(), 2);
    Put(entry, 0, 2);
    return entry + name + data;
}

std::vector<std::byte> MakeRawZipArchive(const std::string& localPart,
                                         const std::vector<CentralRecord>& records) {
    std::string directory;
    for (const auto& record : records) {
        directory += "PK\x01\x02";
        Put(directory, 0x031E, 2); // made by Unix, version 3.0
        PutEntryFields(directory, record.data);
        Put(directory, record.name.size(), 2);
        Put(directory, 0, 2); // extra field
        Put(directory, 0, 2); // comment
        Put(directory, 0, 2); // disk
        Put(directory, 0, 2); // internal attributes
        Put(directory, 0100644U << 16, 4);
        Put(directory, record.localHeaderOffset, 4);
        directory += record.name;
    }
    // More records than the end record can count need the ZIP64 end record and its locator before it.
    constexpr std::uint64_t kMostCounted = 0xFFFF;
    const bool zip64 = records.size() > kMostCounted;
    std::string archive = localPart + directory;
    if (zip64) {
        const std::uint64_t zip64EndRecord = archive.size();
        archive += "PK\x06\x06";
        Put(archive, 44, 8);     // the size of the rest of this record
        Put(archive, 0x032D, 2); // made by Unix, version 4.5
        Put(archive, 45, 2);     // version needed
        Put(archive, 0, 4);      // disk
        Put(archive, 0, 4);      // disk of the directory
        Put(archive, records.size(), 8);
        Put(archive, records.size(), 8);
        Put(archive, directory.size(), 8);
        Put(archive, localPart.size(), 8);
        archive += "PK\x06\x07";
        Put(archive, 0, 4);
        Put(archive, zip64EndRecord, 8);
        Put(archive, 1, 4); // disks in all
    }
    const std::uint64_t counted = zip64 ? kMostCounted : records.size();
    archive += "PK\x05\x06";
    Put(archive, 0, 2);
    Put(archive, 0, 2);
    Put(archive, counted, 2);
    Put(archive, counted, 2);
    Put(archive, directory.size(), 4);
    Put(archive, localPart.size(), 4);
    Put(archive, 0, 2);
    std::vector<std::byte> bytes(archive.size());
    std::transform(archive.begin(), archive.end(), bytes.begin(), [](char c) { return std::byte(c); });
    return bytes;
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
