#include "platform/Descriptor.h"
#include "platform/FolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>

namespace launcher::platform {

// flock belongs to the open file description, so a second open of the same file, even in this process,
// does not get the lock while the first holds it. The holder removes the file before it lets go, so no
// lock file stays behind; whoever locked the file meanwhile finds that its name now leads elsewhere (or
// nowhere) and tries again with the file that is there.
struct HeldLockState {
    std::filesystem::path file;
    Descriptor descriptor;

    ~HeldLockState() {
        if (descriptor) {
            ::unlink(file.c_str());
        }
    }
};

HeldLock::HeldLock(std::unique_ptr<HeldLockState> state) : state_(std::move(state)) {}
HeldLock::~HeldLock() = default;
HeldLock::HeldLock(HeldLock&&) noexcept = default;
HeldLock& HeldLock::operator=(HeldLock&&) noexcept = default;

namespace {

[[noreturn]] void Fail(const char* what, const std::filesystem::path& file) {
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// The name itself, not what a link there would lead to.
bool StillNamedBy(int descriptor, const std::filesystem::path& file) {
    struct stat held {};
    struct stat named {};
    return ::fstat(descriptor, &held) == 0 && ::lstat(file.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

[[noreturn]] void FailNotPlain(const std::filesystem::path& file, int error) {
    throw LockFileNotPlainError("Die Sperrdatei ist keine gewöhnliche Datei", file,
                                std::error_code(error, std::generic_category()));
}

// Opens the lock file, creating it when missing: never through a symbolic link (ELOOP), and without
// waiting on a pipe or a device, which are no lock files either.
Descriptor OpenLockFile(const std::filesystem::path& file) {
    Descriptor descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!descriptor) {
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
            FailNotPlain(file, errno);
        }
        Fail("Die Sperrdatei kann nicht geöffnet werden", file);
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0) {
        Fail("Die Sperrdatei kann nicht geöffnet werden", file);
    }
    if (!S_ISREG(status.st_mode)) {
        FailNotPlain(file, EINVAL);
    }
    return descriptor;
}

constexpr int kMaximumAttempts = 100;

} // namespace

std::unique_ptr<HeldLock> TryLockFile(const std::filesystem::path& file) {
    for (int attempt = 0; attempt < kMaximumAttempts; ++attempt) {
        Descriptor descriptor = OpenLockFile(file);
        while (::flock(descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return nullptr;
            }
            if (errno != EINTR) {
                Fail("Die Sperrdatei kann nicht gesperrt werden", file);
            }
        }
        if (StillNamedBy(descriptor.get(), file)) {
            auto state = std::make_unique<HeldLockState>();
            state->file = file;
            state->descriptor = std::move(descriptor);
            return std::make_unique<HeldLock>(std::move(state));
        }
    }
    errno = EAGAIN;
    Fail("Die Sperrdatei wechselt ständig", file);
}

} // namespace launcher::platform
