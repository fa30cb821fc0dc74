#include "common/FileReplacement.h"

#include "common/Descriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace launcher {

namespace {

constexpr int kMaximumNameAttempts = 1000;

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& target, int error) {
    throw std::filesystem::filesystem_error(what, target, std::error_code(error, std::generic_category()));
}

std::string Quoted(const std::filesystem::path& target) {
    // Appended piece by piece: the one-expression form trips a false -Wrestrict of GCC 12 at -O3.
    std::string quoted = "'";
    quoted += target.string();
    quoted += '\'';
    return quoted;
}

// Writers of one target take turns. An entry lives while a writer holds the target or waits for it,
// so the table stays as small as the number of files being written right now. A turn may end on
// another thread than the one it began on (a download handed between threads), hence a flag and a
// condition instead of a mutex per target.
class TargetTurns {
public:
    static TargetTurns& Instance() {
        static TargetTurns turns;
        return turns;
    }

    void Begin(const std::string& key) {
        std::unique_lock lock(mutex_);
        Entry& entry = entries_[key];
        ++entry.users;
        entry.ended.wait(lock, [&entry] { return !entry.held; });
        entry.held = true;
    }

    void End(const std::string& key) {
        const std::scoped_lock lock(mutex_);
        const auto found = entries_.find(key);
        Entry& entry = found->second;
        entry.held = false;
        if (--entry.users == 0) {
            entries_.erase(found);
        } else {
            entry.ended.notify_one();
        }
    }

private:
    struct Entry {
        bool held = false;
        std::size_t users = 0; // the holder and those waiting
        std::condition_variable ended;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The same file reached through different spellings or linked folders gets the same key: the folder
// is named by its device and inode, which one stat finds (resolving the path component by component
// would cost a system call per component for every file). The last part stays as written, because a
// rename replaces a symbolic link there, not what it points to. A folder that cannot be looked at is
// named by its normalised path; writing into it fails anyway.
std::string TargetKey(const std::filesystem::path& target) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(target, error);
    if (error) {
        Fail("Der Pfad der Datei " + Quoted(target) + " kann nicht bestimmt werden", target, error.value());
    }
    const auto normal = absolute.lexically_normal();
    const auto folder = normal.parent_path();
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return normal.string();
    }
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + "/" +
           normal.filename().string();
}

class TargetTurn {
public:
    explicit TargetTurn(std::string key) : key_(std::move(key)) { TargetTurns::Instance().Begin(key_); }
    ~TargetTurn() { TargetTurns::Instance().End(key_); }
    TargetTurn(const TargetTurn&) = delete;
    TargetTurn& operator=(const TargetTurn&) = delete;

private:
    std::string key_;
};

std::filesystem::path FolderOf(const std::filesystem::path& target) {
    return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// ".<name>.<process id>-<counter>.tmp" beside the target: unique within this process; a stale one
// of an earlier run with the same process id is skipped by trying the next counter.
std::filesystem::path TemporaryName(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    return FolderOf(target) / ("." + TemporaryNameStem(target) + "." + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + ".tmp");
}

// A plain file with no other name: nothing that leads elsewhere, and no second name through which a
// file outside the folder would be written.
bool IsOwnPlainFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

// 0 when the name (itself, not what it may lead to) is the file the descriptor has open; otherwise the
// error number, ESTALE when the name leads to something else.
int NamesTheOpenFile(int descriptor, const std::filesystem::path& name) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(descriptor, &opened) != 0 || ::lstat(name.c_str(), &named) != 0) {
        return errno;
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino ? 0 : ESTALE;
}

mode_t ModeBits(std::filesystem::perms permissions) {
    return static_cast<mode_t>(permissions & std::filesystem::perms::mask);
}

// Returns 0 or the error number.
int WriteAll(int descriptor, std::span<const char> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno != EINTR) {
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(std::max<ssize_t>(written, 0)));
    }
    return 0;
}

// Makes the rename itself durable. Some file systems cannot sync a folder and say so with EINVAL.
int SyncFolder(const std::filesystem::path& folder) {
    const Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) {
        return errno;
    }
    if (::fsync(descriptor.get()) != 0 && errno != EINVAL) {
        return errno;
    }
    return 0;
}

} // namespace

struct FileReplacement::Pending {
    // Declared first, so the turn ends only after the temporary file is gone.
    TargetTurn turn;
    std::filesystem::path temporary;
    Descriptor descriptor;
    std::uint64_t size = 0;

    Pending(const std::filesystem::path& target, std::optional<std::filesystem::perms> permissions)
        : turn(TargetKey(target)) {
        if (!target.has_filename()) {
            Fail("Die Datei " + Quoted(target) + " hat keinen Namen", target, EISDIR);
        }
        CreateTemporary(target);
        if (permissions && ::fchmod(descriptor.get(), ModeBits(*permissions)) != 0) {
            const int error = errno;
            Discard();
            Fail("Die Rechte der neuen Datei " + Quoted(target) + " können nicht gesetzt werden", target,
                 error);
        }
    }

    ~Pending() { Discard(); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void CreateTemporary(const std::filesystem::path& target) {
        int error = EEXIST;
        for (int attempt = 0; attempt < kMaximumNameAttempts && error == EEXIST; ++attempt) {
            temporary = TemporaryName(target);
            const int opened =
                ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (opened >= 0) {
                descriptor = Descriptor(opened);
                return;
            }
            error = errno;
        }
        temporary.clear();
        Fail("Für die Datei " + Quoted(target) + " kann keine temporäre Datei angelegt werden", target,
             error);
    }

    // Takes the part over under this writer's own temporary name, so no other writer can take it too.
    // A part that is gone, or a folder at its name (which may hold anything), leaves the new temporary
    // file empty. Whatever else is not a plain file with no other name (a symbolic link, a second name
    // of a file elsewhere, a pipe) is never written through: its name is removed, never what it leads
    // to, and the writer starts empty.
    void AdoptPart(const std::filesystem::path& target, const std::filesystem::path& part) {
        if (::rename(part.c_str(), temporary.c_str()) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return;
            }
            Fail("Die Teildatei " + Quoted(part) + " kann nicht übernommen werden", target, errno);
        }
        // The empty file made for this writer has lost its name to the part.
        descriptor.Close();
        // Never through a symbolic link (ELOOP), and without waiting on a pipe or a device.
        Descriptor adopted(::open(temporary.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!adopted && errno != ELOOP && errno != ENXIO) {
            Fail("Die Teildatei " + Quoted(part) + " kann nicht geöffnet werden", target, errno);
        }
        struct stat status {};
        if (!adopted || ::fstat(adopted.get(), &status) != 0 || !IsOwnPlainFile(status)) {
            adopted.Close();
            ::unlink(temporary.c_str());
            CreateTemporary(target);
            return;
        }
        // Writes wait for the disk as usual again.
        if (::fcntl(adopted.get(), F_SETFL, 0) != 0 || ::lseek(adopted.get(), 0, SEEK_END) < 0) {
            Fail("Die Teildatei " + Quoted(part) + " kann nicht geöffnet werden", target, errno);
        }
        descriptor = std::move(adopted);
        size = static_cast<std::uint64_t>(status.st_size);
    }

    void Discard() noexcept {
        descriptor.Close();
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
            temporary.clear();
        }
    }

    void MoveInto(const std::filesystem::path& target, Durability durability) {
        if (durability == Durability::EachFile && ::fsync(descriptor.get()) != 0) {
            Fail("Die Datei " + Quoted(target) + " kann nicht auf den Datenträger geschrieben werden", target,
                 errno);
        }
        // Only the file written here takes the target's place, never what someone else may have put at
        // the temporary name meanwhile.
        if (const int error = NamesTheOpenFile(descriptor.get(), temporary); error != 0) {
            Fail("Die Datei " + Quoted(target) + " kann nicht ersetzt werden", target, error);
        }
        if (const int error = descriptor.Close(); error != 0) {
            Fail("Die Datei " + Quoted(target) + " kann nicht geschrieben werden", target, error);
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            Fail("Die Datei " + Quoted(target) + " kann nicht ersetzt werden", target, errno);
        }
        temporary.clear();
        if (durability == Durability::Deferred) {
            return;
        }
        if (const int error = SyncFolder(FolderOf(target)); error != 0) {
            Fail("Der Ordner der Datei " + Quoted(target) +
                     " kann nicht auf den Datenträger geschrieben werden",
                 target, error);
        }
    }
};

FileReplacement::FileReplacement(const std::filesystem::path& target,
                                 std::optional<std::filesystem::perms> permissions, Durability durability)
    : target_(target), durability_(durability), pending_(std::make_unique<Pending>(target, permissions)) {}

FileReplacement::FileReplacement(const std::filesystem::path& target, const std::filesystem::path& part,
                                 std::optional<std::filesystem::perms> permissions, Durability durability)
    : FileReplacement(target, permissions, durability) {
    pending_->AdoptPart(target, part);
    if (permissions && ::fchmod(pending_->descriptor.get(), ModeBits(*permissions)) != 0) {
        const int error = errno;
        pending_.reset();
        Fail("Die Rechte der neuen Datei " + Quoted(target) + " können nicht gesetzt werden", target, error);
    }
}

std::string TemporaryNameStem(const std::filesystem::path& target) {
    // Room for the suffix within the usual limit of 255 bytes for one name.
    constexpr std::size_t kMaximumNameStemLength = 200;
    return target.filename().string().substr(0, kMaximumNameStemLength);
}

void SyncFileSystem(const std::filesystem::path& folder) {
    const Descriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor || ::syncfs(descriptor.get()) != 0) {
        Fail("Der Ordner " + Quoted(folder) + " kann nicht auf den Datenträger geschrieben werden", folder,
             errno);
    }
}

FileReplacement::~FileReplacement() = default;
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;

FileReplacement::Pending& FileReplacement::Open() {
    if (!pending_) {
        throw std::logic_error("Die Ersetzung der Datei " + Quoted(target_) + " ist bereits abgeschlossen");
    }
    return *pending_;
}

void FileReplacement::Write(std::span<const char> chunk) {
    if (const int error = WriteAll(Open().descriptor.get(), chunk); error != 0) {
        pending_.reset();
        Fail("Die Datei " + Quoted(target_) + " kann nicht geschrieben werden", target_, error);
    }
    pending_->size += chunk.size();
}

std::uint64_t FileReplacement::Size() const {
    return pending_ ? pending_->size : 0;
}

void FileReplacement::Restart() {
    Pending& pending = Open();
    if (::ftruncate(pending.descriptor.get(), 0) != 0 || ::lseek(pending.descriptor.get(), 0, SEEK_SET) < 0) {
        const int error = errno;
        pending_.reset();
        Fail("Die Datei " + Quoted(target_) + " kann nicht geschrieben werden", target_, error);
    }
    pending.size = 0;
}

void FileReplacement::ReadBack(const std::function<void(std::span<const char>)>& reader) const {
    if (!pending_) {
        throw std::logic_error("Die Ersetzung der Datei " + Quoted(target_) + " ist bereits abgeschlossen");
    }
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t offset = 0; offset < pending_->size;) {
        const ssize_t count =
            ::pread(pending_->descriptor.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            Fail("Die Datei " + Quoted(target_) + " kann nicht gelesen werden", target_,
                 count < 0 ? errno : EIO);
        }
        reader(std::span<const char>(buffer.data(), static_cast<std::size_t>(count)));
        offset += static_cast<std::uint64_t>(count);
    }
}

void FileReplacement::KeepAsPart(const std::filesystem::path& part) {
    Open();
    const std::unique_ptr<Pending> pending = std::move(pending_);
    if (const int error = pending->descriptor.Close(); error != 0) {
        Fail("Die Datei " + Quoted(target_) + " kann nicht geschrieben werden", target_, error);
    }
    if (::rename(pending->temporary.c_str(), part.c_str()) != 0) {
        Fail("Die Teildatei " + Quoted(part) + " kann nicht abgelegt werden", target_, errno);
    }
    pending->temporary.clear();
}

void FileReplacement::Commit() {
    Open();
    // Whatever happens now, this replacement is finished: a failure removes the temporary file.
    const std::unique_ptr<Pending> pending = std::move(pending_);
    pending->MoveInto(target_, durability_);
}

void ReplaceFile(const std::filesystem::path& target, std::string_view content,
                 std::optional<std::filesystem::perms> permissions) {
    FileReplacement replacement(target, permissions);
    replacement.Write(content);
    replacement.Commit();
}

} // namespace launcher
