#include "platform/FileHandle.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <windows.h>

namespace launcher::platform {

namespace {

// The usual failures as their std::errc, so callers compare them alike on every system; the others keep
// the system's own code and text.
std::error_code FileError(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
        return std::make_error_code(std::errc::permission_denied);
    default:
        return {static_cast<int>(error), std::system_category()};
    }
}

std::error_code LastError() {
    return FileError(GetLastError());
}

// Windows refuses to rename over a file that is open, even when every opener shares deletion (as the
// launcher's own readers do): a reader of "config.json" would fail a save that meets it. Readers hold
// such a file only for the moment of one read, so the rename is tried again for a while; a file that
// stays refused (read-only, or held by another program) still fails after that bound.
constexpr auto kReplaceRetryLimit = std::chrono::seconds(2);
constexpr auto kReplaceRetryPause = std::chrono::milliseconds(2);

bool MayBeHeldByAReader(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

HANDLE Native(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::intptr_t Kept(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(handle);
}

// Others may read, write, rename and delete while the file is open, as on POSIX systems: a file being
// written can be renamed over its target, and a reader keeps a replacement out only while it holds the
// file (see ReplaceByRename). The handle is not inherited (no SECURITY_ATTRIBUTES asks for it).
HANDLE Open(const std::filesystem::path& file, DWORD access, DWORD disposition, DWORD flags) {
    return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

DWORD Chunk(std::size_t size) {
    return static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
}

// A handle that only asks about the file; FILE_FLAG_BACKUP_SEMANTICS lets it name a folder too.
struct QueryHandle {
    HANDLE handle;
    explicit QueryHandle(const std::filesystem::path& path, DWORD access = FILE_READ_ATTRIBUTES,
                         DWORD flags = 0)
        : handle(Open(path, access, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags)) {}
    ~QueryHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    QueryHandle(const QueryHandle&) = delete;
    QueryHandle& operator=(const QueryHandle&) = delete;
};

std::optional<FileIdentity> IdentityOfHandle(HANDLE handle, std::error_code& error) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
        error = LastError();
        return std::nullopt;
    }
    error.clear();
    return FileIdentity{information.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) |
                            information.nFileIndexLow};
}

} // namespace

FileHandle FileHandle::OpenForReading(const std::filesystem::path& file, ReadingOrder order,
                                      std::error_code& error) {
    const HANDLE handle =
        Open(file, GENERIC_READ, OPEN_EXISTING,
             order == ReadingOrder::Sequential ? FILE_FLAG_SEQUENTIAL_SCAN : FILE_FLAG_RANDOM_ACCESS);
    error = handle == INVALID_HANDLE_VALUE ? LastError() : std::error_code();
    return FileHandle(Kept(handle));
}

FileHandle FileHandle::CreateNew(const std::filesystem::path& file, std::error_code& error) {
    const HANDLE handle = Open(file, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
    error = handle == INVALID_HANDLE_VALUE ? LastError() : std::error_code();
    return FileHandle(Kept(handle));
}

FileHandle FileHandle::OpenForUpdate(const std::filesystem::path& file, std::error_code& error,
                                     AtLink atLink) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused as POSIX's O_NOFOLLOW does.
    FileHandle opened(Kept(Open(file, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING,
                                atLink == AtLink::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0)));
    if (!opened) {
        error = LastError();
        return {};
    }
    if (atLink == AtLink::Refuse) {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(Native(opened.native_), &information)) {
            error = LastError();
            return {};
        }
        if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            return {};
        }
    }
    error.clear();
    return opened;
}

std::error_code FileHandle::Close() {
    if (native_ == kClosed) {
        return {};
    }
    position_ = 0;
    return CloseHandle(Native(std::exchange(native_, kClosed))) ? std::error_code() : LastError();
}

std::size_t FileHandle::Read(std::span<char> into, std::error_code& error) {
    const std::size_t count = ReadAt(position_, into, error);
    position_ += count;
    return count;
}

// Every read and write names its offset, so the system's own file position is never relied on.
std::size_t FileHandle::ReadAt(std::uint64_t offset, std::span<char> into, std::error_code& error) const {
    OVERLAPPED at = At(offset);
    DWORD count = 0;
    if (!ReadFile(Native(native_), into.data(), Chunk(into.size()), &count, &at)) {
        const DWORD failure = GetLastError();
        error = failure == ERROR_HANDLE_EOF ? std::error_code() : FileError(failure);
        return 0;
    }
    error.clear();
    return count;
}

std::error_code FileHandle::Write(std::span<const char> bytes) {
    while (!bytes.empty()) {
        OVERLAPPED at = At(position_);
        DWORD written = 0;
        if (!WriteFile(Native(native_), bytes.data(), Chunk(bytes.size()), &written, &at)) {
            return LastError();
        }
        position_ += written;
        bytes = bytes.subspan(written);
    }
    return {};
}

std::uint64_t FileHandle::Size(std::error_code& error) const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(Native(native_), &size)) {
        error = LastError();
        return 0;
    }
    error.clear();
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::uint64_t FileHandle::SeekToEnd(std::error_code& error) {
    const std::uint64_t size = Size(error);
    if (!error) {
        position_ = size;
    }
    return size;
}

std::error_code FileHandle::Empty() {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(Native(native_), FileEndOfFileInfo, &end, sizeof end)) {
        return LastError();
    }
    position_ = 0;
    return {};
}

std::error_code FileHandle::Flush() {
    return FlushFileBuffers(Native(native_)) ? std::error_code() : LastError();
}

std::error_code FileHandle::SetModeBits(std::filesystem::perms) {
    return {};
}

bool FileHandle::IsPlainFileWithOneName(std::error_code& error) const {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(Native(native_), &information)) {
        error = LastError();
        return false;
    }
    error.clear();
    constexpr DWORD kNotPlain =
        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    return GetFileType(Native(native_)) == FILE_TYPE_DISK &&
           (information.dwFileAttributes & kNotPlain) == 0 && information.nNumberOfLinks == 1;
}

std::optional<FileIdentity> FileHandle::Identity(std::error_code& error) const {
    return IdentityOfHandle(Native(native_), error);
}

std::error_code ReplaceByRename(const std::filesystem::path& from, const std::filesystem::path& to) {
    // MoveFileExW would put a folder in the place of a file, dropping the file; POSIX refuses that.
    const DWORD source = GetFileAttributesW(from.c_str());
    const DWORD target = GetFileAttributesW(to.c_str());
    const auto isFolder = [](DWORD attributes) {
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    if (isFolder(source) && target != INVALID_FILE_ATTRIBUTES && !isFolder(target)) {
        return std::make_error_code(std::errc::not_a_directory);
    }
    const auto deadline = std::chrono::steady_clock::now() + kReplaceRetryLimit;
    while (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        if (!MayBeHeldByAReader(error) || std::chrono::steady_clock::now() >= deadline) {
            return FileError(error);
        }
        std::this_thread::sleep_for(kReplaceRetryPause);
    }
    return {};
}

std::error_code FlushFolder(const std::filesystem::path& folder) {
    const QueryHandle handle(folder);
    return handle.handle == INVALID_HANDLE_VALUE ? LastError() : std::error_code();
}

std::error_code FlushFileSystem(const std::filesystem::path& folder) {
    return FlushFolder(folder);
}

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& path, std::error_code& error,
                                       AtLink atLink) {
    const QueryHandle handle(path, FILE_READ_ATTRIBUTES,
                             atLink == AtLink::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    if (handle.handle == INVALID_HANDLE_VALUE) {
        error = LastError();
        return std::nullopt;
    }
    return IdentityOfHandle(handle.handle, error);
}

namespace {
// FILETIME counts 100 ns since 1601-01-01; 11,644,473,600 s lie between that and 1970-01-01.
std::int64_t NanosecondsSince1970(LARGE_INTEGER time) {
    constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;
    return (time.QuadPart - kTicksFrom1601To1970) * 100;
}
} // namespace

std::optional<FileInformation> InformationOf(const std::filesystem::path& path, std::error_code& error) {
    const QueryHandle handle(path);
    if (handle.handle == INVALID_HANDLE_VALUE) {
        error = LastError();
        return std::nullopt;
    }
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle.handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle.handle, FileStandardInfo, &standard, sizeof standard)) {
        error = LastError();
        return std::nullopt;
    }
    if (standard.Directory || GetFileType(handle.handle) != FILE_TYPE_DISK) {
        error = std::make_error_code(std::errc::not_supported);
        return std::nullopt;
    }
    const auto identity = IdentityOfHandle(handle.handle, error);
    if (!identity) {
        return std::nullopt;
    }
    return FileInformation{.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                           .modified = NanosecondsSince1970(basic.LastWriteTime),
                           .changed = NanosecondsSince1970(basic.ChangeTime),
                           .identity = *identity};
}

} // namespace launcher::platform
