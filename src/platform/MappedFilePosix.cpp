/*
 * POSIX branch of MappedFile: the constructor opens the file, reads its size through fstat and
 * maps that many bytes read-only. Mapping owns the address and unmaps it when MappedFile goes. An
 * empty file is never mapped, so Bytes gives an empty span for it.
 */
#include "platform/Descriptor.h"
#include "platform/MappedFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>

namespace launcher::platform {

struct MappedFile::Mapping {
    // MAP_FAILED, not null, marks "no mapping", the same value mmap returns on failure. It stays
    // so for an empty file.
    void* address = MAP_FAILED;
    std::size_t size = 0;

    ~Mapping() {
        if (address != MAP_FAILED) {
            ::munmap(address, size);
        }
    }
};

namespace {
[[noreturn]] void Fail(const char* what, const std::filesystem::path& file) {
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}
} // namespace

MappedFile::MappedFile(const std::filesystem::path& file) : mapping_(std::make_unique<Mapping>()) {
    const Descriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        Fail("Die Datei kann nicht geöffnet werden", file);
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) {
        Fail("Die Datei kann nicht gelesen werden", file);
    }
    mapping_->size = static_cast<std::size_t>(status.st_size);
    if (mapping_->size == 0) {
        return; // nothing to map
    }
    // The mapping stays valid after the descriptor is closed.
    mapping_->address = ::mmap(nullptr, mapping_->size, PROT_READ, MAP_PRIVATE, descriptor.get(), 0);
    // Fail throws from the constructor after mapping_ was built. So mapping_ is destroyed with
    // address still MAP_FAILED, and nothing is unmapped.
    if (mapping_->address == MAP_FAILED) {
        Fail("Die Datei kann nicht eingeblendet werden", file);
    }
}

MappedFile::~MappedFile() = default;

std::span<const std::byte> MappedFile::Bytes() const {
    if (mapping_->address == MAP_FAILED) {
        return {};
    }
    return {static_cast<const std::byte*>(mapping_->address), mapping_->size};
}

} // namespace launcher::platform
