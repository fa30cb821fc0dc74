#pragma once

// Where an update is unpacked and checked before anything of the running launcher is touched: a hidden
// folder in the base directory (so every move of the installation is a rename within one file system),
// with "new" for the archive's files, "replaced" for what the installation moves out of their way and
// "moves.json", the record of the installation's moves (SwapJournal.h).
//
// A launcher holds the update lock of its base directory while it installs an update, and takes it for
// the repair at its start: a second launcher of the same folder neither disturbs an update nor repairs
// one that is still going.

#include "platform/FolderLock.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace launcher::update {

inline constexpr std::string_view kStagingFolderName = ".RODazuvavi-update";
inline constexpr std::string_view kUpdateLockName = ".RODazuvavi-update.lock";

// The update lock of the base directory; nullptr while another launcher holds it. Throws
// std::filesystem::filesystem_error when the lock file cannot be made.
std::unique_ptr<platform::HeldLock> LockForUpdate(const std::filesystem::path& baseDirectory);

class StagingFolder {
public:
    // Makes the folder. What an earlier update left there is the repair's (InterruptedUpdate.h), which
    // removes the folder when it is done: a folder still there is never removed here. Throws
    // std::filesystem::filesystem_error, also when the folder is there.
    explicit StagingFolder(const std::filesystem::path& baseDirectory);
    // Removes the folder with all it holds, unless it is kept for the repair; a failure is noted on
    // standard error.
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    static std::filesystem::path RootIn(const std::filesystem::path& baseDirectory);
    static std::filesystem::path NewFilesIn(const std::filesystem::path& baseDirectory);
    // What the installation moved out of the way, below a numbered folder per move of the same path:
    // "replaced/1/<path>" holds what was there before the update began.
    static std::filesystem::path ReplacedIn(const std::filesystem::path& baseDirectory);
    static std::filesystem::path JournalIn(const std::filesystem::path& baseDirectory);

    // The folder stays: it holds what an undo could not put back, and the record that lets the repair at
    // the next start do it.
    void KeepForRepair() { keptForRepair_ = true; }

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path NewFiles() const { return root_ / "new"; }
    std::filesystem::path Replaced() const { return root_ / "replaced"; }
    std::filesystem::path Journal() const { return root_ / "moves.json"; }

private:
    std::filesystem::path root_;
    bool keptForRepair_ = false;
};

} // namespace launcher::update
