/*
 * Windows branch of MappedFile: the constructor opens the file, reads its size, creates a
 * read-only section and maps a view of all of it, storing each handle in Mapping as soon as it
 * exists. Mapping's destructor releases the view, then the section, then the file, and skips any
 * that was never made. A failure at any step therefore leaves nothing open.
 */
#include "platform/MappedFile.h"

#include <system_error>
#include <windows.h>

namespace launcher::platform {

struct MappedFile::Mapping {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE section = nullptr;
    const void* view = nullptr;
    std::size_t size = 0;

    ~Mapping() {
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        if (section != nullptr) {
            CloseHandle(section);
        }
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
};

namespace {
[[noreturn]] void Fail(const char* what, const std::filesystem::path& file) {
    throw std::filesystem::filesystem_error(
        what, file, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}
} // namespace

MappedFile::MappedFile(const std::filesystem::path& file) : mapping_(std::make_unique<Mapping>()) {
    // FILE_SHARE_READ alone lets others read but refuses any that want to write while this handle
    // lives, which keeps the bytes under the view unchanged.
    mapping_->file = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mapping_->file == INVALID_HANDLE_VALUE) {
        Fail("Die Datei kann nicht geöffnet werden", file);
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(mapping_->file, &size)) {
        Fail("Die Datei kann nicht gelesen werden", file);
    }
    mapping_->size = static_cast<std::size_t>(size.QuadPart);
    if (mapping_->size == 0) {
        return; // an empty file cannot be mapped
    }
    mapping_->section = CreateFileMappingW(mapping_->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_->section == nullptr) {
        Fail("Die Datei kann nicht eingeblendet werden", file);
    }
    // Zero offset and zero length map the whole section. Its size was taken from the file, because
    // both size arguments of CreateFileMappingW were zero.
    mapping_->view = MapViewOfFile(mapping_->section, FILE_MAP_READ, 0, 0, 0);
    if (mapping_->view == nullptr) {
        Fail("Die Datei kann nicht eingeblendet werden", file);
    }
}

MappedFile::~MappedFile() = default;

std::span<const std::byte> MappedFile::Bytes() const {
    if (mapping_->view == nullptr) {
        return {};
    }
    return {static_cast<const std::byte*>(mapping_->view), mapping_->size};
}

} // namespace launcher::platform
