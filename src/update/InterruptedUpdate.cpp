#include "update/InterruptedUpdate.h"

#include "platform/FileHandle.h"
#include "platform/System.h"
#include "update/ProtectedBinaries.h"
#include "update/StagingFolder.h"
#include "update/SwapJournal.h"

#include <algorithm>

namespace launcher::update {

namespace fs = std::filesystem;

namespace {

void RestoreBackupsWithoutBinaries(const fs::path& base, std::vector<std::string>& notes) {
    for (const auto& name : BackupNames()) {
        const fs::path backup = base / name.backup;
        const bool binaryThere =
            std::any_of(name.binaries.begin(), name.binaries.end(),
                        [&](const std::string& binary) { return IsFileToMove(base / binary); });
        if (IsFileToMove(backup) && !binaryThere) {
            fs::rename(backup, base / name.binaries.front());
            notes.push_back("Die Sicherung '" + name.backup + "' ist wieder '" + name.binaries.front() +
                            "'.");
        }
    }
}

// A backup that the installation made as a second name of its binary goes; the binary is unchanged.
void RemoveSecondNames(const fs::path& base, std::vector<std::string>& notes) {
    for (const auto& name : BackupNames()) {
        const fs::path backup = base / name.backup;
        const bool secondName =
            std::any_of(name.binaries.begin(), name.binaries.end(), [&](const std::string& binary) {
                return platform::AreOneFile(backup, base / binary);
            });
        if (secondName) {
            fs::remove(backup);
            notes.push_back("Die Sicherung '" + name.backup + "' des unterbrochenen Updates ist entfernt.");
        }
    }
}

// What stood in the base directory before the update began lies in "replaced/1".
void RestoreReplacedFiles(const fs::path& base, std::vector<std::string>& notes) {
    const fs::path before = StagingFolder::ReplacedIn(base) / "1";
    if (!fs::is_directory(before)) {
        return;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(before)) {
        if (!entry.is_directory()) {
            files.push_back(fs::relative(entry.path(), before));
        }
    }
    for (const auto& relative : files) {
        fs::create_directories((base / relative).parent_path());
        fs::rename(before / relative, base / relative);
        // Appended piece by piece: the one-expression form trips a false -Wrestrict of GCC 12 at -O3.
        std::string note = "'";
        note += relative.generic_string();
        note += "' ist wieder die Datei von vor dem Update.";
        notes.push_back(std::move(note));
    }
}

// What stands on disk tells: the staging folder of an installation that had not made its first move yet,
// or of a launcher that kept no record of its moves.
void RepairWithoutRecord(const fs::path& base, std::vector<std::string>& notes) {
    const bool unfinished =
        fs::exists(fs::symlink_status(StagingFolder::NewFilesIn(base) / platform::LauncherExecutableName()));
    // First the backups: an executable renamed to its backup name must not be lost under an older backup
    // that goes back next.
    RestoreBackupsWithoutBinaries(base, notes);
    if (unfinished) {
        RemoveSecondNames(base, notes);
        RestoreReplacedFiles(base, notes);
    }
}

bool IsInStagingFolder(const fs::path& relative) {
    return !relative.empty() && *relative.begin() == fs::path(kStagingFolderName);
}

std::string NoteAbout(const SwapMove& move) {
    std::string note = "'";
    if (move.kind == SwapMoveKind::MakeFolder) {
        note += move.to.generic_string();
        note += "/' des unterbrochenen Updates ist entfernt.";
    } else if (IsInStagingFolder(move.from)) {
        note += move.to.generic_string();
        note += "' des unterbrochenen Updates ist entfernt.";
    } else {
        note += move.from.generic_string();
        note += "' ist wieder die Datei von vor dem Update.";
    }
    return note;
}

void FinishRecordedSwap(SwapJournal& journal, std::vector<std::string>& notes) {
    if (journal.Phase() == SwapPhase::Installed) {
        notes.emplace_back("Das Update war vollständig installiert; der neue Launcher bleibt.");
        return;
    }
    for (const auto& move : journal.TakeBack(OnFailure::Throw).takenBack) {
        notes.push_back(NoteAbout(move));
    }
}

} // namespace

std::vector<std::string> RepairInterruptedUpdate(const fs::path& baseDirectory) {
    const auto lock = LockForUpdate(baseDirectory);
    if (!lock) {
        return {};
    }
    return RepairInterruptedUpdate(baseDirectory, *lock);
}

std::vector<std::string> RepairInterruptedUpdate(const fs::path& baseDirectory,
                                                 const platform::HeldLock& /*updateLock*/) {
    std::vector<std::string> notes;
    const fs::path staging = StagingFolder::RootIn(baseDirectory);
    if (auto journal = SwapJournal::Read(baseDirectory, StagingFolder::JournalIn(baseDirectory))) {
        FinishRecordedSwap(*journal, notes);
    } else {
        RepairWithoutRecord(baseDirectory, notes);
    }
    if (fs::exists(fs::symlink_status(staging))) {
        fs::remove_all(staging);
        notes.push_back("Der Ordner '" + std::string(kStagingFolderName) +
                        "' eines unterbrochenen Updates ist entfernt.");
    }
    return notes;
}

} // namespace launcher::update
