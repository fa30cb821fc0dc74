#pragma once

// Puts a checked update in the place of the running launcher, one rename per file, and takes it back
// when the new launcher does not start.
//
// The order of the moves: first the running launcher's protected files go to their backup names, then
// every staged file goes into place (what stood there moves into the staging folder's "replaced"), and
// the launcher's executable last. On POSIX systems the executable's backup is a second name of it, so
// the rename of the new one replaces it in one step and the base directory never lacks a launcher. Until
// that last rename the staged executable is still in the staging folder, which tells the repair at the
// next start (InterruptedUpdate.h) whether an interrupted installation had finished.

#include "update/StagingFolder.h"
#include "update/SwapJournal.h"

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::update {

class LauncherSwap {
public:
    LauncherSwap(std::filesystem::path baseDirectory, const StagingFolder& staging,
                 SwapObserver observer = {});
    // Takes back whatever was installed and not kept; what cannot be moved back is noted on standard
    // error.
    ~LauncherSwap();
    LauncherSwap(const LauncherSwap&) = delete;
    LauncherSwap& operator=(const LauncherSwap&) = delete;

    // Makes every move. When one fails, the moves made so far are taken back (see Undo) and the failure is
    // thrown: std::filesystem::filesystem_error. Runs to its end once begun: it does not look at a stop.
    void Install();
    // The installation stays: nothing is taken back any more.
    void Keep() { moves_.clear(); }
    // Takes back every move, the last first, so the running launcher's files are where they were. The
    // texts of moves that could not be taken back ("Warnung: ...").
    std::vector<std::string> Undo();

private:
    // How to take one step back.
    struct Move {
        enum class Kind { RenameBack, Remove, Nothing } kind;
        std::filesystem::path current;  // where the step put something
        std::filesystem::path original; // where it came from (RenameBack only)
        SwapMove forward;
    };

    void Notify(SwapPhase phase, const std::optional<SwapMove>& move, bool made) const;
    SwapMove Relative(SwapMoveKind kind, const std::filesystem::path& from,
                      const std::filesystem::path& to) const;

    std::vector<std::filesystem::path>
    BackUpProtectedBinaries(const std::vector<std::filesystem::path>& staged);
    void PlaceStagedFile(const std::filesystem::path& relative, bool backedUp);
    void MoveAside(const std::filesystem::path& path);
    void MakeParentFolders(const std::filesystem::path& path);
    std::vector<std::filesystem::path> StagedFiles() const;

    std::filesystem::path base_;
    std::filesystem::path newFiles_;
    std::filesystem::path replaced_;
    std::vector<Move> moves_;
    SwapObserver observer_;
};

} // namespace launcher::update
