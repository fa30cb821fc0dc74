#pragma once

// The bytes of a ZIP archive, in memory or in a file, as the extractor and the central-directory reader
// read them, and the refusal of an archive that is damaged. Internal to the extractor.

#include "common/ZipHandles.h"
#include "platform/FileHandle.h"
#include "platform/PathText.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <zip.h>

namespace launcher::zip {

// The player's words for a libzip error: "es ist kein ZIP-Archiv", "es endet vorzeitig", ...
std::string Reason(int libzipCode);
std::string Reason(const zip_error_t* error);

// An entry's name as the page shows it: control characters masked, long names cut at a character
// boundary.
std::string Shown(std::string_view name);

// Throws ArchiveError: "Das Archiv ist beschädigt: " and the reason, after the entry's name when one is
// given.
[[noreturn]] void RefuseDamaged(const std::string& reason, std::optional<std::string_view> entryName = {});

// The archive's bytes, in memory or in a file: what libzip opens and the central-directory reader reads.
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

} // namespace launcher::zip
