#include "common/FileReplacement.h"

#include "platform/FileHandle.h"
#include "platform/PathText.h"
#include "platform/ProcessStarter.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace launcher {

namespace {

constexpr int kMaximumNameAttempts = 1000;

using platform::AtLink;
using platform::FileHandle;

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& target, std::error_code error) {
    throw std::filesystem::filesystem_error(what, target, error);
}

[[noreturn]] void Fail(const std::string& what, const std::filesystem::path& target, std::errc error) {
    Fail(what, target, std::make_error_code(error));
}

std::string Quoted(const std::filesystem::path& target) {
    // Appended piece by piece: the one-expression form trips a false -Wrestrict of GCC 12 at -O3.
    std::string quoted = "'";
    quoted += platform::Utf8FromPath(target);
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
// is named by its identity, which one look finds (resolving the path component by component
// would cost a system call per component for every file). The last part stays as written, because a
// rename replaces a symbolic link there, not what it points to. A folder that cannot be looked at is
// named by its normalised path; writing into it fails anyway.
std::string TargetKey(const std::filesystem::path& target) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(target, error);
    if (error) {
        Fail("Der Pfad der Datei " + Quoted(target) + " kann nicht bestimmt werden", target, error);
    }
    const auto normal = absolute.lexically_normal();
    const auto folder = platform::IdentityOf(normal.parent_path(), error);
    if (!folder) {
        return platform::Utf8FromPath(normal);
    }
    return std::to_string(folder->volume) + ":" + std::to_string(folder->file) + "/" +
           platform::Utf8FromPath(normal.filename());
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
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string&& here.
    std::string name = ".";
    name += TemporaryNameStem(target);
    name += '.';
    name += std::to_string(platform::CurrentProcessId());
    name += '-';
    name += std::to_string(counter++);
    name += ".tmp";
    return FolderOf(target) / platform::PathFromUtf8(name);
}

// Whether the name itself, not what it may lead to, is the file the handle has open; the error when
// either cannot be looked at, std::errc::file_exists when something else has taken the name.
std::error_code NamesTheOpenFile(const FileHandle& file, const std::filesystem::path& name) {
    std::error_code error;
    const auto opened = file.Identity(error);
    if (error) {
        return error;
    }
    const auto named = platform::IdentityOf(name, error, AtLink::Refuse);
    if (error) {
        return error;
    }
    return opened == named ? std::error_code() : std::make_error_code(std::errc::file_exists);
}

} // namespace

struct FileReplacement::Pending {
    // Declared first, so the turn ends only after the temporary file is gone.
    TargetTurn turn;
    std::filesystem::path temporary;
    FileHandle file;
    std::uint64_t size = 0;

    Pending(const std::filesystem::path& target, std::optional<std::filesystem::perms> permissions)
        : turn(TargetKey(target)) {
        if (!target.has_filename()) {
            Fail("Die Datei " + Quoted(target) + " hat keinen Namen", target, std::errc::is_a_directory);
        }
        CreateTemporary(target);
        SetPermissions(target, permissions);
    }

    ~Pending() { Discard(); }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    void CreateTemporary(const std::filesystem::path& target) {
        std::error_code error = std::make_error_code(std::errc::file_exists);
        for (int attempt = 0; attempt < kMaximumNameAttempts && error == std::errc::file_exists; ++attempt) {
            temporary = TemporaryName(target);
            // Created only where nothing has the name, so never through a link planted there.
            file = FileHandle::CreateNew(temporary, error);
            if (file) {
                return;
            }
        }
        temporary.clear();
        Fail("Für die Datei " + Quoted(target) + " kann keine temporäre Datei angelegt werden", target,
             error);
    }

    void SetPermissions(const std::filesystem::path& target,
                        std::optional<std::filesystem::perms> permissions) {
        if (!permissions) {
            return;
        }
        if (const auto error = file.SetModeBits(*permissions)) {
            Discard();
            Fail("Die Rechte der neuen Datei " + Quoted(target) + " können nicht gesetzt werden", target,
                 error);
        }
    }

    // Takes the part over under this writer's own temporary name, so no other writer can take it too.
    // A part that is gone, or a folder at its name (which may hold anything), leaves the new temporary
    // file empty. Whatever else is not a plain file with no other name (a symbolic link, a second name
    // of a file elsewhere, a pipe) is never written through: its name is removed, never what it leads
    // to, and the writer starts empty.
    void AdoptPart(const std::filesystem::path& target, const std::filesystem::path& part) {
        // The empty file made for this writer gives its name to the part; closed first, since Windows
        // renames over no open file.
        file.Close();
        if (const auto error = platform::ReplaceByRename(part, temporary);
            error && !IsGoneOrFolder(part, error)) {
            Fail("Die Teildatei " + Quoted(part) + " kann nicht übernommen werden", target, error);
        }
        // Whatever the name now holds (the part, or the empty file when there was no part to take) is
        // opened without following a link and without waiting on a pipe or a device.
        std::error_code error;
        FileHandle adopted = FileHandle::OpenForUpdate(temporary, error, AtLink::Refuse);
        const bool refused = error == std::errc::too_many_symbolic_link_levels ||
                             error == std::errc::no_such_device_or_address;
        if (error && !refused) {
            Fail("Die Teildatei " + Quoted(part) + " kann nicht geöffnet werden", target, error);
        }
        if (refused || !adopted.IsPlainFileWithOneName(error) || error) {
            adopted.Close();
            std::filesystem::remove(temporary, error);
            CreateTemporary(target);
            return;
        }
        size = adopted.SeekToEnd(error);
        if (error) {
            Fail("Die Teildatei " + Quoted(part) + " kann nicht geöffnet werden", target, error);
        }
        file = std::move(adopted);
    }

    void Discard() noexcept {
        file.Close();
        if (!temporary.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            temporary.clear();
        }
    }

    void MoveInto(const std::filesystem::path& target, Durability durability) {
        if (durability == Durability::EachFile) {
            if (const auto error = file.Flush()) {
                Fail("Die Datei " + Quoted(target) + " kann nicht auf den Datenträger geschrieben werden",
                     target, error);
            }
        }
        // Only the file written here takes the target's place, never what someone else may have put at
        // the temporary name meanwhile.
        if (const auto error = NamesTheOpenFile(file, temporary)) {
            Fail("Die Datei " + Quoted(target) + " kann nicht ersetzt werden", target, error);
        }
        if (const auto error = file.Close()) {
            Fail("Die Datei " + Quoted(target) + " kann nicht geschrieben werden", target, error);
        }
        if (const auto error = platform::ReplaceByRename(temporary, target)) {
            Fail("Die Datei " + Quoted(target) + " kann nicht ersetzt werden", target, error);
        }
        temporary.clear();
        if (durability == Durability::Deferred) {
            return;
        }
        if (const auto error = platform::FlushFolder(FolderOf(target))) {
            Fail("Der Ordner der Datei " + Quoted(target) +
                     " kann nicht auf den Datenträger geschrieben werden",
                 target, error);
        }
    }

private:
    // A part that is not there, or a folder at its name, which a rename cannot take.
    static bool IsGoneOrFolder(const std::filesystem::path& part, std::error_code error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
            return true;
        }
        return std::filesystem::is_directory(std::filesystem::symlink_status(part, error));
    }
};

FileReplacement::FileReplacement(const std::filesystem::path& target,
                                 std::optional<std::filesystem::perms> permissions, Durability durability)
    : target_(target), durability_(durability), pending_(std::make_unique<Pending>(target, permissions)) {}

FileReplacement::FileReplacement(const std::filesystem::path& target, const std::filesystem::path& part,
                                 std::optional<std::filesystem::perms> permissions, Durability durability)
    : FileReplacement(target, permissions, durability) {
    pending_->AdoptPart(target, part);
    pending_->SetPermissions(target, permissions);
}

std::string TemporaryNameStem(const std::filesystem::path& target) {
    // Room for the suffix within the usual limit of 255 bytes for one name, cut before a letter rather
    // than inside one, so the name stays UTF-8 (and on Windows a name at all).
    constexpr std::size_t kMaximumNameStemLength = 200;
    const std::string name = platform::Utf8FromPath(target.filename());
    if (name.size() <= kMaximumNameStemLength) {
        return name;
    }
    std::size_t cut = kMaximumNameStemLength;
    const auto continues = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0U) == 0x80U; };
    while (cut > 0 && continues(name[cut])) {
        --cut;
    }
    return name.substr(0, cut);
}

void SyncFileSystem(const std::filesystem::path& folder) {
    if (const auto error = platform::FlushFileSystem(folder)) {
        Fail("Der Ordner " + Quoted(folder) + " kann nicht auf den Datenträger geschrieben werden", folder,
             error);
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
    if (const auto error = Open().file.Write(chunk)) {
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
    if (const auto error = pending.file.Empty()) {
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
        std::error_code error;
        const std::size_t count = pending_->file.ReadAt(offset, buffer, error);
        if (error || count == 0) {
            Fail("Die Datei " + Quoted(target_) + " kann nicht gelesen werden", target_,
                 error ? error : std::make_error_code(std::errc::io_error));
        }
        reader(std::span<const char>(buffer.data(), count));
        offset += count;
    }
}

void FileReplacement::KeepAsPart(const std::filesystem::path& part) {
    Open();
    const std::unique_ptr<Pending> pending = std::move(pending_);
    if (const auto error = pending->file.Close()) {
        Fail("Die Datei " + Quoted(target_) + " kann nicht geschrieben werden", target_, error);
    }
    if (const auto error = platform::ReplaceByRename(pending->temporary, part)) {
        Fail("Die Teildatei " + Quoted(part) + " kann nicht abgelegt werden", target_, error);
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

std::string ReadReplaceableFile(const std::filesystem::path& file) {
    std::error_code error;
    FileHandle reader = FileHandle::OpenForReading(file, platform::ReadingOrder::Sequential, error);
    if (!reader) {
        Fail("Die Datei kann nicht geöffnet werden", file, error);
    }
    std::string content;
    std::array<char, 64 * 1024> chunk{};
    while (const std::size_t count = reader.Read(chunk, error)) {
        content.append(chunk.data(), count);
    }
    if (error) {
        Fail("Die Datei kann nicht gelesen werden", file, error);
    }
    return content;
}

} // namespace launcher
