#include "testkit/ZipWriter.h"

#include "common/ZipHandles.h"

#include <algorithm>
#include <array>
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

} // namespace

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
