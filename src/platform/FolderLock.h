#pragma once

// An advisory lock on a file, held across processes: two launchers (two base directories, or two starts
// of one) that want the same folder find out that the other holds it, without waiting.

#include <filesystem>
#include <memory>

namespace launcher::platform {

struct HeldLockState;

// The lock file's name leads to something other than a plain file (a symbolic link, a folder, a pipe).
// A lock file is only ever a plain file the launcher made, so such a thing was put there by someone
// else: the lock is not taken through it, and it is left as it is.
class LockFileNotPlainError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
}; // what the operating system's branch keeps for a held lock

// The lock, released when this goes (and by the system when the process ends, however it ends).
class HeldLock {
public:
    explicit HeldLock(std::unique_ptr<HeldLockState> state);
    ~HeldLock();
    HeldLock(HeldLock&&) noexcept;
    HeldLock& operator=(HeldLock&&) noexcept;

private:
    std::unique_ptr<HeldLockState> state_;
};

// Takes the exclusive lock on the file, creating it when missing. nullptr when another process (or
// another holder in this one) has it; LockFileNotPlainError when the name leads to no plain file;
// std::filesystem::filesystem_error when the file cannot be opened.
std::unique_ptr<HeldLock> TryLockFile(const std::filesystem::path& file);

} // namespace launcher::platform
