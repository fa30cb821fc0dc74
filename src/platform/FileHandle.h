#pragma once

// Files opened through the system itself, for what the standard streams cannot do: reads at an offset,
// creating a file only when its name is free, flushing to the disk, mode bits. Every file opened here is
// kept from programs the launcher starts. Beside them, the operations on names whose means differ per
// system: a rename over an existing file, flushing a folder or a whole file system, and a file's identity.
//
// Failures come back as std::error_code; the usual ones (the name is taken, not found, not allowed)
// compare equal to their std::errc on every system.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace launcher::platform {

// What tells one file from every other on this machine while it exists: device and inode on POSIX
// systems, the volume's serial number and the file index on Windows. Two names of one file (a hard
// link, a folder reached through a symbolic link, another spelling) give the same identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// What an open does when the name itself is a symbolic link (on Windows: any reparse point).
enum class AtLink {
    Follow, // opens what the link leads to
    Refuse, // opens nothing and fails with std::errc::too_many_symbolic_link_levels
};

enum class ReadingOrder {
    Sequential, // from the start to the end: the system may read ahead
    AtOffsets,  // here and there, as an archive's directory sends the reader
};

// One open file, closed when this goes. Read, Write, SeekToEnd and Empty share one position; ReadAt
// neither uses nor moves it. One thread at a time.
class FileHandle {
public:
    FileHandle() = default;
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept
        : native_(std::exchange(other.native_, kClosed)), position_(std::exchange(other.position_, 0)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            native_ = std::exchange(other.native_, kClosed);
            position_ = std::exchange(other.position_, 0);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // An existing file, for reading only.
    static FileHandle OpenForReading(const std::filesystem::path& file, ReadingOrder order,
                                     std::error_code& error);
    // A new file for reading and writing, only when nothing has the name yet (std::errc::file_exists
    // otherwise); on POSIX systems created for everyone to read and write, less the umask.
    static FileHandle CreateNew(const std::filesystem::path& file, std::error_code& error);
    // An existing file for reading and writing, at its start. Refusing links, the open also never waits
    // for the other end of a pipe or a device at the name.
    static FileHandle OpenForUpdate(const std::filesystem::path& file, std::error_code& error,
                                    AtLink atLink = AtLink::Follow);

    explicit operator bool() const { return native_ != kClosed; }

    // Closes now. What a delayed write failed with comes back here; the file is closed all the same.
    std::error_code Close();

    // Up to into.size() bytes from the position; 0 at the end of the file.
    std::size_t Read(std::span<char> into, std::error_code& error);
    // Up to into.size() bytes from offset; 0 at the end of the file.
    std::size_t ReadAt(std::uint64_t offset, std::span<char> into, std::error_code& error) const;
    // Every byte, at the position.
    std::error_code Write(std::span<const char> bytes);
    std::uint64_t Size(std::error_code& error) const;
    // Moves the position to the end and gives the size.
    std::uint64_t SeekToEnd(std::error_code& error);
    // Cuts the file to nothing; the position goes back to the start.
    std::error_code Empty();
    // Waits until the file's content and size are on the disk.
    std::error_code Flush();
    // Sets the POSIX mode bits exactly. Windows has none: nothing happens there.
    std::error_code SetModeBits(std::filesystem::perms permissions);
    // Whether this is a plain file (no folder, pipe or device) that has no other name than the one it
    // was opened by, so writing it changes nothing anywhere else.
    bool IsPlainFileWithOneName(std::error_code& error) const;
    // The identity of the open file, as IdentityOf gives it for its name.
    std::optional<FileIdentity> Identity(std::error_code& error) const;

private:
    static constexpr std::intptr_t kClosed = -1;

    explicit FileHandle(std::intptr_t native) : native_(native) {}

    std::intptr_t native_ = kClosed; // a descriptor on POSIX systems, a HANDLE on Windows
    std::uint64_t position_ = 0;     // kept here on Windows, where reads at an offset move the system's
};

// Renames from over to, replacing a file that has that name, in one step: a reader finds the old file or
// the new one. On Windows the rename is written through to the disk before this returns, and a rename
// refused while someone holds the target open is tried again for up to two seconds.
std::error_code ReplaceByRename(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the renames and creations in the folder durable. File systems that cannot flush a folder are
// taken as they are; on Windows, where a folder cannot be flushed, ReplaceByRename has written through.
std::error_code FlushFolder(const std::filesystem::path& folder);

// Flushes everything written to the file system that holds the folder. Windows lets only an
// administrator flush a volume: there the files reach the disk when the system writes them.
std::error_code FlushFileSystem(const std::filesystem::path& folder);

// The identity of what the path names, by default following symbolic links; with AtLink::Refuse that of
// the name itself, a link included. Nothing, with the error set, when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path, std::error_code& error,
                                       AtLink atLink = AtLink::Follow);

// Whether both paths name one file, as a hard link's two names do. False when either cannot be looked at.
// (std::filesystem::equivalent cannot tell on Windows with GCC's library, which has no file index there.)
inline bool AreOneFile(const std::filesystem::path& one, const std::filesystem::path& other) {
    std::error_code error;
    const auto first = IdentityOf(one, error);
    if (!first) {
        return false;
    }
    const auto second = IdentityOf(other, error);
    return second && *first == *second;
}

// What the file system says of a file without reading it. Times are nanoseconds since 1970-01-01 UTC,
// as precise as the file system keeps them. The change time moves with every change of the content or
// of the file's own record (size, mode, links, a time set back by hand); on Windows it is the NTFS change
// time, which moves alike.
struct FileInformation {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    FileIdentity identity;
    bool operator==(const FileInformation&) const = default;
};

// What path names, following symbolic links. Nothing, with the error set, when it cannot be looked at or
// is no plain file.
std::optional<FileInformation> InformationOf(const std::filesystem::path& path, std::error_code& error);

} // namespace launcher::platform
