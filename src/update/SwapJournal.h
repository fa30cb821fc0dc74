#pragma once

// The moves of the swap (LauncherSwap.h) and their record in the staging folder.
//
// Each move is one step on disk that can be taken back whole. The record names every move begun, how
// far an undo has come and whether the installation was whole; it is written anew through the safe
// writer (common/FileReplacement.h) before each move and before each move is taken back. So whenever
// the process dies, the record names every move that may have been made, and the repair at the next
// start (InterruptedUpdate.h) finishes what was under way: an installation that was not whole and an
// undo that had begun are taken back, the last move first. Whether a move has been made or taken back is
// told by its target alone, which a take-back always removes; so the move under way when the process
// died is right either way.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher::update {

enum class SwapMoveKind {
    // from to a free name; taken back by the rename the other way.
    Rename,
    // A protected binary to its backup name (platform::BackUpBeforeReplacement: a second name, or a
    // rename); taken back by renaming the backup over the binary, or by removing it while it is still a
    // second name of the binary.
    BackUp,
    // A staged file over a backed-up binary; taken back with that backup.
    Replace,
    // A folder the installation needed (to only); taken back by removing it.
    MakeFolder,
};

// Paths below the base directory.
struct SwapMove {
    SwapMoveKind kind;
    std::filesystem::path from;
    std::filesystem::path to;
};

enum class SwapPhase { Installing, Installed, Undoing };

// A moment of the swap: a move of the installation or of its undo (recorded and about to be made, or
// made), or the phase it has just entered (no move).
struct SwapMoment {
    SwapPhase phase;
    std::optional<SwapMove> move;
    bool made = false;
};

// Called at every moment of the swap. Lets a test interrupt it at each one; the launcher passes none.
using SwapObserver = std::function<void(const SwapMoment&)>;

// What to do when a move cannot be taken back: give up (the record stays for the next try), or note it
// and go on with the others that do not touch its paths.
enum class OnFailure { Throw, WarnAndGoOn };

struct TakeBackResult {
    std::vector<SwapMove> takenBack; // the moves undone on disk, in the order they were undone
    std::vector<std::string> warnings;
    // Moves are left for the repair at the next start, and the record names exactly those.
    bool leftForRepair = false;
};

class SwapJournal {
public:
    // A record for a new installation into baseDirectory, kept in file; nothing is written before the
    // first move.
    SwapJournal(std::filesystem::path baseDirectory, std::filesystem::path file, SwapObserver observer = {});

    // The record an interrupted swap left in file; nothing when there is none. Throws
    // std::filesystem::filesystem_error when it cannot be read or does not name moves below the base
    // directory.
    static std::optional<SwapJournal> Read(std::filesystem::path baseDirectory, std::filesystem::path file);

    // Records the move, then makes it. Throws std::filesystem::filesystem_error; the move is then not
    // made, or made whole.
    void Make(const SwapMove& move);
    // Records that the installation is whole: from now on a repair keeps it.
    void RecordInstalled();
    // Nothing is taken back any more; the record itself goes with the staging folder.
    void Forget();

    SwapPhase Phase() const { return phase_; }

    // Takes back every move not taken back yet, the last first, recording the progress before each. With
    // OnFailure::Throw a failure (of a move or of the record) ends it with
    // std::filesystem::filesystem_error; with OnFailure::WarnAndGoOn it is noted ("Warnung: ...") and the
    // undo goes on, after a failed record without recording. A move that could not be taken back holds
    // back every earlier move that touches one of its paths, which a later take-back would otherwise
    // disturb; the record names those moves as not taken back, for the repair at the next start.
    TakeBackResult TakeBack(OnFailure onFailure);

private:
    void Write();
    void Notify(const std::optional<SwapMove>& move, bool made) const;
    bool IsTakenBack(const SwapMove& move) const;
    void TakeBackOne(const SwapMove& move) const;
    void PutBackOverRunning(const std::filesystem::path& backup, const std::filesystem::path& binary) const;
    std::string WarningAbout(const SwapMove& move, const std::filesystem::filesystem_error& error) const;
    bool TouchesHeldBack(const SwapMove& move) const;
    void HoldBack(std::size_t at);
    void LeaveForRepair(TakeBackResult& result);

    std::filesystem::path base_;
    std::filesystem::path file_;
    SwapObserver observer_;
    SwapPhase phase_ = SwapPhase::Installing;
    std::vector<SwapMove> moves_;
    std::size_t undone_ = 0;   // moves from the end whose take-back has begun
    std::size_t heldBack_ = 0; // moves at the front that an undo could not take back, left for the repair
    bool recording_ = true;
};

} // namespace launcher::update
