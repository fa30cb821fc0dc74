/*
 * Implements FileHandle and the name operations with POSIX calls. Every open passes O_CLOEXEC so
 * programs the launcher starts do not inherit the descriptor, and the FileHandle keeps that
 * descriptor in native_. Read, Write, SeekToEnd and Empty rely on the kernel's own file position.
 * Calls that a signal interrupts are repeated through Retried, and failures become
 * generic_category codes built from errno, so they compare equal to std::errc. Identities and file
 * information come from the device and inode numbers that stat reports.
 */
#include "platform/Descriptor.h"
#include "platform/FileHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace launcher::platform {

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
std::error_code LastError() {
    return {errno, std::generic_category()};
}

int Fd(std::intptr_t native) {
    return static_cast<int>(native);
}

// The call again while a signal cut it short.
template <typename Call> auto Retried(Call call) {
    // Repeats the call until it returns a non-negative result or fails with anything other than
    // EINTR. The result keeps the call's own type: int for open, ssize_t for read and write.
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) {
            return result;
        }
    }
}

} // namespace

FileHandle FileHandle::OpenForReading(const std::filesystem::path& file, ReadingOrder order,
                                      std::error_code& error) {
    const int descriptor = Retried([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); });
    error = descriptor < 0 ? LastError() : std::error_code();
#if defined(POSIX_FADV_SEQUENTIAL)
    // Offset 0 with length 0 covers the whole file. The advice is only a hint, so its result is
    // ignored and the open succeeds either way.
    if (descriptor >= 0) {
        ::posix_fadvise(descriptor, 0, 0,
                        order == ReadingOrder::Sequential ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
    }
#else
    static_cast<void>(order);
#endif
    return FileHandle(descriptor < 0 ? kClosed : descriptor);
}

FileHandle FileHandle::CreateNew(const std::filesystem::path& file, std::error_code& error) {
    // O_EXCL makes the open fail with EEXIST when anything already has the name, a symbolic link
    // included. The mode 0666 is reduced by the umask.
    const int descriptor =
        Retried([&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
    error = descriptor < 0 ? LastError() : std::error_code();
    return FileHandle(descriptor < 0 ? kClosed : descriptor);
}

FileHandle FileHandle::OpenForUpdate(const std::filesystem::path& file, std::error_code& error,
                                     AtLink atLink) {
    if (atLink == AtLink::Follow) {
        const int descriptor = Retried([&] { return ::open(file.c_str(), O_RDWR | O_CLOEXEC); });
        error = descriptor < 0 ? LastError() : std::error_code();
        return FileHandle(descriptor < 0 ? kClosed : descriptor);
    }
    // Without waiting on a pipe or a device at the name; writes wait for the disk as usual again after.
    Descriptor descriptor(
        Retried([&] { return ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }));
    // Setting the status flags to 0 drops O_NONBLOCK, so later reads and writes wait as usual.
    // When the name is a link, the open has already failed with ELOOP, which compares equal to
    // too_many_symbolic_link_levels. On any failure the Descriptor closes what was opened.
    if (!descriptor || ::fcntl(descriptor.get(), F_SETFL, 0) != 0) {
        error = LastError();
        return {};
    }
    error.clear();
    // Release hands the descriptor over so that the Descriptor's destructor does not close it.
    return FileHandle(descriptor.Release());
}

std::error_code FileHandle::Close() {
    if (native_ == kClosed) {
        return {};
    }
    // Released even when close reports an error: retrying could close a descriptor reused meanwhile.
    if (::close(Fd(std::exchange(native_, kClosed))) != 0 && errno != EINTR) {
        return LastError();
    }
    return {};
}

std::size_t FileHandle::Read(std::span<char> into, std::error_code& error) {
    // A failure returns 0 with the error set, so a caller tells the end of the file (0, no error)
    // from a failure only by the error.
    const auto count = Retried([&] { return ::read(Fd(native_), into.data(), into.size()); });
    error = count < 0 ? LastError() : std::error_code();
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::size_t FileHandle::ReadAt(std::uint64_t offset, std::span<char> into, std::error_code& error) const {
    const auto count =
        Retried([&] { return ::pread(Fd(native_), into.data(), into.size(), static_cast<off_t>(offset)); });
    error = count < 0 ? LastError() : std::error_code();
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::error_code FileHandle::Write(std::span<const char> bytes) {
    while (!bytes.empty()) {
        // write may take fewer bytes than asked. If it writes 10 of 100, the span is advanced past
        // those 10 and the next round writes the remaining 90. Bytes written before a failure stay
        // in the file.
        const auto written = Retried([&] { return ::write(Fd(native_), bytes.data(), bytes.size()); });
        if (written < 0) {
            return LastError();
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::uint64_t FileHandle::Size(std::error_code& error) const {
    struct stat status {};
    if (::fstat(Fd(native_), &status) != 0) {
        error = LastError();
        return 0;
    }
    error.clear();
    return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t FileHandle::SeekToEnd(std::error_code& error) {
    const off_t end = ::lseek(Fd(native_), 0, SEEK_END);
    error = end < 0 ? LastError() : std::error_code();
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

std::error_code FileHandle::Empty() {
    // ftruncate leaves the position where it was. Without the seek back to 0, the next Write would
    // leave a gap of zero bytes in front of its data.
    if (Retried([&] { return ::ftruncate(Fd(native_), 0); }) != 0 || ::lseek(Fd(native_), 0, SEEK_SET) < 0) {
        return LastError();
    }
    return {};
}

std::error_code FileHandle::Flush() {
    return Retried([&] { return ::fsync(Fd(native_)); }) == 0 ? std::error_code() : LastError();
}

std::error_code FileHandle::SetModeBits(std::filesystem::perms permissions) {
    // perms::mask keeps the twelve permission, set-id and sticky bits, whose std::filesystem
    // values equal the POSIX mode bits.
    const auto bits = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
    return Retried([&] { return ::fchmod(Fd(native_), bits); }) == 0 ? std::error_code() : LastError();
}

bool FileHandle::IsPlainFileWithOneName(std::error_code& error) const {
    struct stat status {};
    if (::fstat(Fd(native_), &status) != 0) {
        error = LastError();
        return false;
    }
    error.clear();
    // A link count above 1 means another hard-linked name shares the content.
    return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

std::optional<FileIdentity> FileHandle::Identity(std::error_code& error) const {
    struct stat status {};
    if (::fstat(Fd(native_), &status) != 0) {
        error = LastError();
        return std::nullopt;
    }
    error.clear();
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::error_code ReplaceByRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // POSIX rename replaces an existing target in one step.
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : LastError();
}

std::error_code FlushFolder(const std::filesystem::path& folder) {
    const Descriptor descriptor(
        Retried([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!descriptor) {
        return LastError();
    }
    // Some file systems cannot flush a folder and say so with EINVAL.
    if (Retried([&] { return ::fsync(descriptor.get()); }) != 0 && errno != EINVAL) {
        return LastError();
    }
    return {};
}

std::error_code FlushFileSystem(const std::filesystem::path& folder) {
#if defined(__linux__)
    const Descriptor descriptor(
        Retried([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    // syncfs flushes only the file system that holds the descriptor's folder.
    if (!descriptor || ::syncfs(descriptor.get()) != 0) {
        return LastError();
    }
    return {};
#else
    // No flush of one file system here: all of them, which includes the folder's.
    struct stat status {};
    // Reports a missing or unreachable folder before the flush of everything.
    if (::stat(folder.c_str(), &status) != 0) {
        return LastError();
    }
    ::sync();
    return {};
#endif
}

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path, std::error_code& error,
                                       AtLink atLink) {
    struct stat status {};
    // lstat describes the link itself instead of what it leads to.
    const int result =
        atLink == AtLink::Follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (result != 0) {
        error = LastError();
        return std::nullopt;
    }
    error.clear();
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

namespace {
std::int64_t Nanoseconds(const timespec& time) {
    // For example, tv_sec 2 and tv_nsec 5 give 2,000,000,005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}
} // namespace

std::optional<FileInformation> InformationOf(const std::filesystem::path& path, std::error_code& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        error = LastError();
        return std::nullopt;
    }
    // Folders, pipes and devices are refused with not_supported, even though stat succeeded for
    // them.
    if (!S_ISREG(status.st_mode)) {
        error = std::make_error_code(std::errc::not_supported);
        return std::nullopt;
    }
    error.clear();
#if defined(__APPLE__)
    const timespec& modified = status.st_mtimespec;
    const timespec& changed = status.st_ctimespec;
#else
    const timespec& modified = status.st_mtim;
    const timespec& changed = status.st_ctim;
#endif
    return FileInformation{
        .size = static_cast<std::uint64_t>(status.st_size),
        .modified = Nanoseconds(modified),
        .changed = Nanoseconds(changed),
        .identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)}};
}

} // namespace launcher::platform
