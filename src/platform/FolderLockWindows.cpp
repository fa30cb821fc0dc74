#include "platform/FolderLock.h"

#include <system_error>
#include <windows.h>

namespace launcher::platform {

// LockFileEx on a handle of the file; the lock ends with the handle.
struct HeldLockState {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~HeldLockState() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

HeldLock::HeldLock(std::unique_ptr<HeldLockState> state) : state_(std::move(state)) {}
HeldLock::~HeldLock() = default;
HeldLock::HeldLock(HeldLock&&) noexcept = default;
HeldLock& HeldLock::operator=(HeldLock&&) noexcept = default;

namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& file) {
    throw std::filesystem::filesystem_error(
        what, file, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

[[noreturn]] void ThrowNotPlain(const std::filesystem::path& file) {
    throw LockFileNotPlainError("Die Sperrdatei ist keine gewöhnliche Datei", file,
                                std::make_error_code(std::errc::invalid_argument));
}

} // namespace

std::unique_ptr<HeldLock> TryLockFile(const std::filesystem::path& file) {
    auto state = std::make_unique<HeldLockState>();
    // A symbolic link or junction at the name is opened itself, never what it leads to, so nothing is
    // created elsewhere; its attributes then tell it apart from a lock file.
    state->handle =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (state->handle == INVALID_HANDLE_VALUE) {
        // A folder cannot be opened as a file at all; it is no lock file either.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(file.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ThrowNotPlain(file);
        }
        SetLastError(error);
        Fail("Die Sperrdatei kann nicht geöffnet werden", file);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(state->handle, &information)) {
        Fail("Die Sperrdatei kann nicht geöffnet werden", file);
    }
    if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ThrowNotPlain(file);
    }
    OVERLAPPED whole{};
    if (!LockFileEx(state->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
        return nullptr;
    }
    return std::make_unique<HeldLock>(std::move(state));
}

} // namespace launcher::platform
