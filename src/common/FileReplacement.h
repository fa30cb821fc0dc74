#pragma once

// Replacing a file so that a reader sees either the old content or the new one whole, never a part,
// and a failed or abandoned write leaves the old file as it was.
//
// The new content goes into a temporary file with a name of its own in the target's folder (created
// exclusively, so a stale entry of an earlier run never blocks a write); it is flushed to the disk and
// renamed over the target, then the folder is flushed too. The rename happens only while the temporary
// name still leads to the file written here, so nothing else put there takes the target's place. Writers of
// the same target within this process take turns: each one holds the target from creating its temporary file
// until it commits or gives up. Every descriptor is close-on-exec, so started programs never inherit a
// half-written file.
//
// Failures throw std::filesystem::filesystem_error naming the target; the temporary file is removed
// first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

// When a replacement reaches the disk. EachFile flushes the file and its folder before Commit returns.
// Deferred leaves that to one SyncFileSystem call after a batch of files (thousands of downloads would
// otherwise wait for the disk one by one); until then a crash of the machine may leave a replaced file
// empty or old, which suits files that are checked again on the next run anyway.
enum class Durability { EachFile, Deferred };

// Flushes everything written to the file system that holds folder.
void SyncFileSystem(const std::filesystem::path& folder);

// The start of target's name that the names of its temporary files carry, cut at 200 bytes so that
// what is added still fits within the usual limit of 255 bytes for one name. Other files kept beside a
// target (parts of downloads) carry the same.
std::string TemporaryNameStem(const std::filesystem::path& target);

// Replaces target with content. permissions: the new file's mode bits exactly; without them the
// file is created for reading and writing by everyone, less the process's umask.
void ReplaceFile(const std::filesystem::path& target, std::string_view content,
                 std::optional<std::filesystem::perms> permissions = std::nullopt);

// The whole content of a file that ReplaceFile may replace meanwhile. The file is opened so that it
// never keeps a replacement out (a plain open on Windows would make the rename fail while it reads).
// Throws std::filesystem::filesystem_error naming the file.
std::string ReadReplaceableFile(const std::filesystem::path& file);

// The streaming form, for content that arrives in pieces (downloads, extraction):
//
//     FileReplacement replacement(target);
//     for each chunk: replacement.Write(chunk);
//     replacement.Commit();
//
// Destroyed without Commit, it removes its temporary file and leaves the target untouched. After
// Commit or a failed Write it is finished: further calls throw std::logic_error.
class FileReplacement {
public:
    // Waits until no other writer of this process holds target (so a second replacement of the same
    // target on the same thread would wait forever), then creates the temporary file.
    explicit FileReplacement(const std::filesystem::path& target,
                             std::optional<std::filesystem::perms> permissions = std::nullopt,
                             Durability durability = Durability::EachFile);
    ~FileReplacement();
    FileReplacement(FileReplacement&&) noexcept;
    FileReplacement& operator=(FileReplacement&&) noexcept;

    // Continues a part that an earlier writer left with KeepAsPart: the part is taken over (renamed to
    // a temporary name of this writer, so no other writer can take it too) and further writes append
    // to it. When the part is gone, the replacement starts empty. So it does when the part's name
    // leads to no plain file of its own (a symbolic link, a second name of another file, a pipe): that
    // name is removed and nothing is written through it; a folder there is left as it is.
    FileReplacement(const std::filesystem::path& target, const std::filesystem::path& part,
                    std::optional<std::filesystem::perms> permissions, Durability durability);

    void Write(std::span<const char> chunk);
    // The bytes written so far.
    std::uint64_t Size() const;
    // Drops everything written so far; the next write starts at the beginning again.
    void Restart();
    // Hands every byte written so far to the reader, in order.
    void ReadBack(const std::function<void(std::span<const char>)>& reader) const;
    // Flushes the temporary file, renames it over the target and flushes the folder.
    void Commit();
    // Finishes without touching the target: what was written stays as the file part, for a later
    // writer to continue. Replaces an older file of that name.
    void KeepAsPart(const std::filesystem::path& part);

    const std::filesystem::path& Target() const { return target_; }

private:
    struct Pending;

    Pending& Open();

    std::filesystem::path target_;
    Durability durability_ = Durability::EachFile;
    std::unique_ptr<Pending> pending_; // empty once committed, failed or moved from
};

} // namespace launcher
