/*
 * POSIX branch of the per-system file operations, which share no state: write streams come from
 * descriptors opened close-on-exec, the mode is set to 0755 outright, and a backup is a hard link
 * where one can be made, a rename otherwise.
 */
#include "platform/Files.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace launcher::platform {

std::string_view LineBreak() {
    return "\n";
}

std::FILE* OpenForWritingNotInherited(const std::filesystem::path& path) {
    // O_CLOEXEC marks the descriptor at open itself, so a program started in the meantime cannot
    // inherit it.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return nullptr;
    }
    std::FILE* const file = ::fdopen(descriptor, "wb");
    if (file == nullptr) {
        // close may overwrite errno, so fdopen's error is saved and restored for the caller.
        const int error = errno;
        ::close(descriptor);
        errno = error;
    }
    return file;
}

void MakeExecutable(const std::filesystem::path& file) {
    using std::filesystem::perms;
    std::filesystem::permissions(file,
                                 perms::owner_all | perms::group_read | perms::group_exec |
                                     perms::others_read | perms::others_exec,
                                 std::filesystem::perm_options::replace);
}

void BackUpBeforeReplacement(const std::filesystem::path& file, const std::filesystem::path& backup) {
    std::error_code error;
    // The error_code overload reports a refusal instead of throwing, so any failure falls through
    // to the rename.
    std::filesystem::create_hard_link(file, backup, error);
    if (!error) {
        return;
    }
    // A file system without hard links, or one that refuses them.
    std::filesystem::rename(file, backup);
}

} // namespace launcher::platform
