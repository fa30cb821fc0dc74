#pragma once

// Puts a checked update in the place of the running launcher, one rename per file, and takes it back
// when the new launcher does not start.
//
// The order of the moves: first the running launcher's protected files go to their backup names, then
// every staged file goes into place (what stood there moves into the staging folder's "replaced"), and
// the launcher's executable last. On POSIX systems the executable's backup is a second name of it, so
// the rename of the new one replaces it in one step and the base directory never lacks a launcher. Every
// move is recorded in the staging folder before it is made (SwapJournal.h), and so is the whole
// installation and the undo as it goes: the repair at the next start (InterruptedUpdate.h) finishes
// whatever a killed launcher left under way. The undo moves the new files back into the staging folder,
// so the moves taken back leave the base directory as it was.

#include "update/StagingFolder.h"
#include "update/SwapJournal.h"

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::update {

class LauncherSwap {
public:
    // observer: see SwapObserver; the launcher passes none. An undo that leaves moves for the repair keeps
    // the staging folder.
    LauncherSwap(std::filesystem::path baseDirectory, StagingFolder& staging, SwapObserver observer = {});
    // Takes back whatever was installed and not kept; what cannot be moved back is noted on standard
    // error.
    ~LauncherSwap();
    LauncherSwap(const LauncherSwap&) = delete;
    LauncherSwap& operator=(const LauncherSwap&) = delete;

    // Makes every move. When one fails, the moves made so far are taken back (see Undo) and the failure is
    // thrown: std::filesystem::filesystem_error. Runs to its end once begun: it does not look at a stop.
    void Install();
    // The installation stays: nothing is taken back any more.
    void Keep() { journal_.Forget(); }
    // Takes back every move, the last first, so the running launcher's files are where they were. The
    // texts of moves that could not be taken back ("Warnung: ..."); those moves, and the ones that touch
    // their paths, stay in the staging folder's record for the repair at the next start.
    std::vector<std::string> Undo();

private:
    std::vector<std::filesystem::path>
    BackUpProtectedBinaries(const std::vector<std::filesystem::path>& staged);
    void PlaceStagedFile(const std::filesystem::path& relative, bool backedUp);
    void MoveAside(const std::filesystem::path& relative);
    void MakeParentFolders(const std::filesystem::path& relative);
    std::vector<std::filesystem::path> StagedFiles() const;
    bool Exists(const std::filesystem::path& relative) const;

    // Paths of moves are below the base directory.
    std::filesystem::path base_;
    StagingFolder& staging_;
    std::filesystem::path newFiles_;
    std::filesystem::path replaced_;
    SwapJournal journal_;
};

} // namespace launcher::update
