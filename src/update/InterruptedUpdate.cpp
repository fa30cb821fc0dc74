#include "update/InterruptedUpdate.h"

#include "platform/System.h"
#include "update/ProtectedBinaries.h"
#include "update/StagingFolder.h"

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
                std::error_code error;
                return fs::equivalent(backup, base / binary, error) && !error;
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

} // namespace

std::vector<std::string> RepairInterruptedUpdate(const fs::path& baseDirectory) {
    const auto lock = LockForUpdate(baseDirectory);
    if (!lock) {
        return {};
    }
    std::vector<std::string> notes;
    const fs::path staging = StagingFolder::RootIn(baseDirectory);
    const bool unfinished = fs::exists(
        fs::symlink_status(StagingFolder::NewFilesIn(baseDirectory) / platform::LauncherExecutableName()));
    // First the backups: an executable renamed to its backup name must not be lost under an older backup
    // that goes back next.
    RestoreBackupsWithoutBinaries(baseDirectory, notes);
    if (unfinished) {
        RemoveSecondNames(baseDirectory, notes);
        RestoreReplacedFiles(baseDirectory, notes);
    }
    if (fs::exists(fs::symlink_status(staging))) {
        fs::remove_all(staging);
        notes.push_back("Der Ordner '" + std::string(kStagingFolderName) +
                        "' eines unterbrochenen Updates ist entfernt.");
    }
    return notes;
}

} // namespace launcher::update
