#pragma once

// The moves of the swap (LauncherSwap.h), each one step on disk that can be taken back whole.

#include <filesystem>
#include <functional>
#include <optional>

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

} // namespace launcher::update
