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

std::unique_ptr<HeldLock> TryLockFile(const std::filesystem::path& file) {
    auto state = std::make_unique<HeldLockState>();
    state->handle =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (state->handle == INVALID_HANDLE_VALUE) {
        throw std::filesystem::filesystem_error(
            "Die Sperrdatei kann nicht geöffnet werden", file,
            std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    OVERLAPPED whole{};
    if (!LockFileEx(state->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
        return nullptr;
    }
    return std::make_unique<HeldLock>(std::move(state));
}

} // namespace launcher::platform
