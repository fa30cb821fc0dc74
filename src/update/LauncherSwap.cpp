#include "update/LauncherSwap.h"

#include "platform/Files.h"
#include "platform/System.h"
#include "update/ProtectedBinaries.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

namespace launcher::update {

namespace fs = std::filesystem;

namespace {
bool IsSecondName(const fs::path& one, const fs::path& other) {
    std::error_code error;
    return fs::equivalent(one, other, error) && !error;
}
} // namespace

LauncherSwap::LauncherSwap(fs::path baseDirectory, const StagingFolder& staging, SwapObserver observer)
    : base_(std::move(baseDirectory)), newFiles_(staging.NewFiles()), replaced_(staging.Replaced()),
      observer_(std::move(observer)) {}

void LauncherSwap::Notify(SwapPhase phase, const std::optional<SwapMove>& move, bool made) const {
    if (observer_) {
        observer_({phase, move, made});
    }
}

SwapMove LauncherSwap::Relative(SwapMoveKind kind, const fs::path& from, const fs::path& to) const {
    return {kind, from.empty() ? fs::path() : from.lexically_relative(base_), to.lexically_relative(base_)};
}

LauncherSwap::~LauncherSwap() {
    for (const auto& warning : Undo()) {
        std::cerr << warning << std::endl;
    }
}

void LauncherSwap::Install() {
    try {
        const auto staged = StagedFiles();
        const auto backedUp = BackUpProtectedBinaries(staged);
        for (const auto& relative : staged) {
            PlaceStagedFile(relative,
                            std::find(backedUp.begin(), backedUp.end(), relative) != backedUp.end());
        }
        Notify(SwapPhase::Installed, std::nullopt, false);
    } catch (...) {
        // The failure is what the player learns; the warnings of the way back follow on standard error.
        for (const auto& warning : Undo()) {
            std::cerr << warning << std::endl;
        }
        throw;
    }
}

// The staged files by their paths below the staging folder, in name order with the launcher's executable
// last: its rename finishes the installation.
std::vector<fs::path> LauncherSwap::StagedFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(newFiles_)) {
        if (!entry.is_directory()) {
            files.push_back(fs::relative(entry.path(), newFiles_));
        }
    }
    std::sort(files.begin(), files.end());
    const fs::path executable(platform::LauncherExecutableName());
    std::stable_partition(files.begin(), files.end(),
                          [&](const fs::path& file) { return file != executable; });
    return files;
}

// The protected files it moved, by their names.
std::vector<fs::path> LauncherSwap::BackUpProtectedBinaries(const std::vector<fs::path>& staged) {
    std::vector<fs::path> backedUp;
    for (const auto name : platform::ProtectedBinaryNames()) {
        const fs::path binary = base_ / name;
        if (!IsFileToMove(binary)) {
            continue;
        }
        const fs::path backup = BackupNameOf(binary);
        if (fs::exists(fs::symlink_status(backup))) {
            MoveAside(backup); // an earlier update's backup, or one of this run with the same name
        }
        // A binary that a staged file replaces keeps its name until that file is renamed over it.
        const bool isStaged = std::find(staged.begin(), staged.end(), fs::path(name)) != staged.end();
        const auto forward = Relative(isStaged ? SwapMoveKind::BackUp : SwapMoveKind::Rename, binary, backup);
        Notify(SwapPhase::Installing, forward, false);
        if (isStaged) {
            platform::BackUpBeforeReplacement(binary, backup);
        } else {
            fs::rename(binary, backup);
        }
        moves_.push_back({Move::Kind::RenameBack, backup, binary, forward});
        Notify(SwapPhase::Installing, forward, true);
        backedUp.emplace_back(name);
    }
    return backedUp;
}

void LauncherSwap::PlaceStagedFile(const fs::path& relative, bool backedUp) {
    const fs::path target = base_ / relative;
    if (!backedUp && fs::exists(fs::symlink_status(target))) {
        MoveAside(target);
    }
    MakeParentFolders(target);
    const auto forward =
        Relative(backedUp ? SwapMoveKind::Replace : SwapMoveKind::Rename, newFiles_ / relative, target);
    Notify(SwapPhase::Installing, forward, false);
    fs::rename(newFiles_ / relative, target);
    // A backed-up binary comes back by the rename of its backup, which replaces the new file in one step.
    moves_.push_back({backedUp ? Move::Kind::Nothing : Move::Kind::Remove, target, {}, forward});
    Notify(SwapPhase::Installing, forward, true);
}

// Into "replaced/<n>/<path>", where n counts the moves of that path in this installation.
void LauncherSwap::MoveAside(const fs::path& path) {
    const fs::path relative = fs::relative(path, base_);
    fs::path aside;
    for (int generation = 1; aside.empty() || fs::exists(fs::symlink_status(aside)); ++generation) {
        aside = replaced_ / std::to_string(generation) / relative;
    }
    fs::create_directories(aside.parent_path());
    const auto forward = Relative(SwapMoveKind::Rename, path, aside);
    Notify(SwapPhase::Installing, forward, false);
    fs::rename(path, aside);
    moves_.push_back({Move::Kind::RenameBack, aside, path, forward});
    Notify(SwapPhase::Installing, forward, true);
}

void LauncherSwap::MakeParentFolders(const fs::path& path) {
    std::vector<fs::path> missing;
    for (fs::path folder = path.parent_path(); folder != base_ && !fs::exists(fs::symlink_status(folder));
         folder = folder.parent_path()) {
        missing.push_back(folder);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        const auto forward = Relative(SwapMoveKind::MakeFolder, {}, *folder);
        Notify(SwapPhase::Installing, forward, false);
        fs::create_directory(*folder);
        moves_.push_back({Move::Kind::Remove, *folder, {}, forward});
        Notify(SwapPhase::Installing, forward, true);
    }
}

std::vector<std::string> LauncherSwap::Undo() {
    std::vector<std::string> warnings;
    if (!moves_.empty()) {
        Notify(SwapPhase::Undoing, std::nullopt, false);
    }
    while (!moves_.empty()) {
        const Move move = std::move(moves_.back());
        moves_.pop_back();
        Notify(SwapPhase::Undoing, move.forward, false);
        std::error_code error;
        if (move.kind == Move::Kind::Nothing) {
        } else if (move.kind == Move::Kind::RenameBack && IsSecondName(move.current, move.original)) {
            // A rename onto another name of the same file does nothing.
            fs::remove(move.current, error);
            if (error) {
                warnings.push_back("Warnung: Konnte " + move.current.string() +
                                   " nicht entfernen: " + error.message());
            }
        } else if (move.kind == Move::Kind::RenameBack) {
            fs::rename(move.current, move.original, error);
            if (error) {
                warnings.push_back("Warnung: Konnte " + move.current.string() + " nicht zurück nach " +
                                   move.original.string() + " verschieben: " + error.message());
            }
        } else {
            fs::remove(move.current, error);
            if (error) {
                warnings.push_back("Warnung: Konnte " + move.current.string() +
                                   " nicht entfernen: " + error.message());
            }
        }
        Notify(SwapPhase::Undoing, move.forward, true);
    }
    return warnings;
}

} // namespace launcher::update
