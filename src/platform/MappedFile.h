#pragma once

// A file mapped read-only into memory: its bytes are read from the disk as they are touched, so a large
// file never occupies memory of its own.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace launcher::platform {

class MappedFile {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be opened or mapped.
    explicit MappedFile(const std::filesystem::path& file);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Valid while this lives; empty for an empty file. The file must not change meanwhile.
    std::span<const std::byte> Bytes() const;

private:
    struct Mapping; // what the operating system's branch keeps
    std::unique_ptr<Mapping> mapping_;
};

} // namespace launcher::platform
