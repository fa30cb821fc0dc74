#include "platform/FileHandle.h"
#include "platform/FolderLock.h"

#include <cstdint>
#include <system_error>
#include <utility>
#include <windows.h>

namespace launcher::platform {

namespace {

// A handle of the lock file, closed when this goes.
class LockHandle {
public:
    LockHandle() = default;
    explicit LockHandle(HANDLE handle) : handle_(handle) {}
    ~LockHandle() {
        if (*this) {
            CloseHandle(handle_);
        }
    }
    LockHandle(LockHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    LockHandle& operator=(LockHandle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    LockHandle(const LockHandle&) = delete;
    LockHandle& operator=(const LockHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace

// LockFileEx on a handle of the file; the lock ends with the handle. The file is opened so that it can be
// deleted while others have it open, and the holder marks it for deletion through its handle before it
// lets go, so no lock file stays behind. Windows removes the name only once the last handle of the file
// is closed; until then the name cannot be opened, and whoever locked the file meanwhile finds that it is
// on its way out and tries again with the file that comes next.
struct HeldLockState {
    LockHandle handle;

    ~HeldLockState() {
        if (handle) {
            FILE_DISPOSITION_INFO disposition{};
            disposition.DeleteFile = TRUE;
            SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof(disposition));
        }
    }
};

HeldLock::HeldLock(std::unique_ptr<HeldLockState> state) : state_(std::move(state)) {}
HeldLock::~HeldLock() = default;
HeldLock::HeldLock(HeldLock&&) noexcept = default;
HeldLock& HeldLock::operator=(HeldLock&&) noexcept = default;

namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& file, DWORD error) {
    throw std::filesystem::filesystem_error(what, file,
                                            std::error_code(static_cast<int>(error), std::system_category()));
}

[[noreturn]] void ThrowNotPlain(const std::filesystem::path& file) {
    throw LockFileNotPlainError("Die Sperrdatei ist keine gewöhnliche Datei", file,
                                std::make_error_code(std::errc::invalid_argument));
}

bool IsFolder(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens the lock file, creating it when missing. A symbolic link or junction at the name is opened itself,
// never what it leads to, so nothing is created elsewhere; its attributes then tell it apart from a lock
// file. An invalid handle, with the system's error, when the name cannot be opened.
LockHandle OpenLockFile(const std::filesystem::path& file, DWORD& error) {
    LockHandle handle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!handle) {
        error = GetLastError();
        // A folder cannot be opened as a file at all; it is no lock file either.
        if (IsFolder(file)) {
            ThrowNotPlain(file);
        }
        return handle;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle.get(), &information)) {
        Fail("Die Sperrdatei kann nicht geöffnet werden", file, GetLastError());
    }
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ThrowNotPlain(file);
    }
    return handle;
}

// False when another handle holds the lock; any other refusal is no sign of a second launcher and is
// thrown, as on the other systems.
bool TakeLock(const LockHandle& handle, const std::filesystem::path& file) {
    OVERLAPPED whole{};
    if (LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole) != 0) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return false;
    }
    Fail("Die Sperrdatei kann nicht gesperrt werden", file, error);
}

// The locked file is the one at the name and not marked for deletion by the holder before.
bool StillNamedBy(const LockHandle& handle, const std::filesystem::path& file) {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle.get(), FileStandardInfo, &standard, sizeof(standard)) ||
        standard.DeletePending) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION held{};
    if (!GetFileInformationByHandle(handle.get(), &held)) {
        return false;
    }
    const FileIdentity heldIdentity{held.dwVolumeSerialNumber,
                                    (static_cast<std::uint64_t>(held.nFileIndexHigh) << 32) |
                                        held.nFileIndexLow};
    std::error_code error;
    const auto named = IdentityOf(file, error, AtLink::Refuse);
    return named && *named == heldIdentity;
}

constexpr int kMaximumAttempts = 100;

} // namespace

std::unique_ptr<HeldLock> TryLockFile(const std::filesystem::path& file) {
    DWORD openError = ERROR_SUCCESS;
    for (int attempt = 0; attempt < kMaximumAttempts; ++attempt) {
        openError = ERROR_SUCCESS;
        LockHandle handle = OpenLockFile(file, openError);
        if (!handle) {
            // A file marked for deletion cannot be opened until its last handle is closed, which a
            // holder letting go, or another launcher that found it on its way out, does at once.
            if (openError != ERROR_ACCESS_DENIED) {
                break;
            }
            Sleep(1);
            continue;
        }
        if (!TakeLock(handle, file)) {
            return nullptr;
        }
        if (StillNamedBy(handle, file)) {
            auto state = std::make_unique<HeldLockState>();
            state->handle = std::move(handle);
            return std::make_unique<HeldLock>(std::move(state));
        }
    }
    if (openError != ERROR_SUCCESS) {
        Fail("Die Sperrdatei kann nicht geöffnet werden", file, openError);
    }
    Fail("Die Sperrdatei wechselt ständig", file, ERROR_RETRY);
}

} // namespace launcher::platform
