#include "update/LauncherSwap.h"

#include "platform/System.h"
#include "update/ProtectedBinaries.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

namespace launcher::update {

namespace fs = std::filesystem;

LauncherSwap::LauncherSwap(fs::path baseDirectory, StagingFolder& staging, SwapObserver observer)
    : base_(std::move(baseDirectory)), staging_(staging),
      newFiles_(staging.NewFiles().lexically_relative(base_)),
      replaced_(staging.Replaced().lexically_relative(base_)),
      journal_(base_, staging.Journal(), std::move(observer)) {}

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
        journal_.RecordInstalled();
    } catch (...) {
        // The failure is what the player learns; the warnings of the way back follow on standard error.
        for (const auto& warning : Undo()) {
            std::cerr << warning << std::endl;
        }
        throw;
    }
}

std::vector<std::string> LauncherSwap::Undo() {
    auto result = journal_.TakeBack(OnFailure::WarnAndGoOn);
    if (result.leftForRepair) {
        staging_.KeepForRepair();
    }
    return std::move(result.warnings);
}

bool LauncherSwap::Exists(const fs::path& relative) const {
    return fs::exists(fs::symlink_status(base_ / relative));
}

// The staged files by their paths below the staging folder, in name order with the launcher's executable
// last: its rename finishes the installation.
std::vector<fs::path> LauncherSwap::StagedFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(base_ / newFiles_)) {
        if (!entry.is_directory()) {
            files.push_back(fs::relative(entry.path(), base_ / newFiles_));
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
        const fs::path binary(name);
        if (!IsFileToMove(base_ / binary)) {
            continue;
        }
        const fs::path backup = BackupNameOf(binary);
        if (Exists(backup)) {
            MoveAside(backup); // an earlier update's backup, or one of this run with the same name
        }
        // A binary that a staged file replaces keeps its name until that file is renamed over it.
        const bool replaced = std::find(staged.begin(), staged.end(), binary) != staged.end();
        journal_.Make({replaced ? SwapMoveKind::BackUp : SwapMoveKind::Rename, binary, backup});
        backedUp.push_back(binary);
    }
    return backedUp;
}

void LauncherSwap::PlaceStagedFile(const fs::path& relative, bool backedUp) {
    if (!backedUp && Exists(relative)) {
        MoveAside(relative);
    }
    MakeParentFolders(relative);
    // A backed-up binary comes back by the rename of its backup, which replaces the new file in one step.
    journal_.Make({backedUp ? SwapMoveKind::Replace : SwapMoveKind::Rename, newFiles_ / relative, relative});
}

// Into "replaced/<n>/<path>", where n counts the moves of that path in this installation.
void LauncherSwap::MoveAside(const fs::path& relative) {
    fs::path aside;
    for (int generation = 1; aside.empty() || Exists(aside); ++generation) {
        aside = replaced_ / std::to_string(generation) / relative;
    }
    fs::create_directories(base_ / aside.parent_path());
    journal_.Make({SwapMoveKind::Rename, relative, aside});
}

void LauncherSwap::MakeParentFolders(const fs::path& relative) {
    std::vector<fs::path> missing;
    for (fs::path folder = relative.parent_path(); !folder.empty() && !Exists(folder);
         folder = folder.parent_path()) {
        missing.push_back(folder);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        journal_.Make({SwapMoveKind::MakeFolder, {}, *folder});
    }
}

} // namespace launcher::update
