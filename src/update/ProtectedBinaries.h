#pragma once

// The running launcher's own files that an update must not write over while they are in use: they are
// moved to backup names first. The backups stay after the update, until the next one replaces them.

#include "ui/PhotinoWindow.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace launcher::update {

// This system's protected files below the base directory, in the order they are moved.
std::span<const std::string_view> ProtectedBinaryNames();

// The new launcher's executable below the base directory.
std::string_view LauncherExecutableName();

// The path with the extension of its file name (from the last dot on) replaced by ".bak", or ".bak"
// appended when the name has no dot: RODazuvavi.exe and RODazuvavi both become RODazuvavi.bak.
std::filesystem::path BackupNameOf(const std::filesystem::path& path);

struct MovedBinary {
    std::filesystem::path original;
    std::filesystem::path backup;
};

// Renames the file at path to its backup name, replacing a file of that name. Nothing happens when
// there is no file at path. When the renaming fails, the window gets the line "Warnung: Konnte <path>
// nicht verschieben: <reason>" and the update goes on. The move, when it was made.
std::optional<MovedBinary> BackupProtectedBinary(const std::filesystem::path& path,
                                                 ui::PhotinoWindow& window);

// The protected files one update run moved out of the way, so that a failed installation can put them
// back. When a later move replaces an earlier backup of the same run (RODazuvavi and RODazuvavi.dll
// share RODazuvavi.bak), the earlier one is first given a second, hidden name, so it can still be
// restored; that name goes away with this object.
class UpdateBackups {
public:
    explicit UpdateBackups(ui::PhotinoWindow& window) : window_(window) {}
    ~UpdateBackups();
    UpdateBackups(const UpdateBackups&) = delete;
    UpdateBackups& operator=(const UpdateBackups&) = delete;

    // BackupProtectedBinary for the path; the move is done when this returns.
    void Backup(const std::filesystem::path& path);
    bool Empty() const { return moved_.empty(); }
    // Moves every backup of this run back to its original name, the last one first, replacing what is
    // there now. A backup that cannot be moved back gets a warning line.
    void RestoreAll();

private:
    void KeepBackupAboutToBeReplaced(const std::filesystem::path& backup);

    ui::PhotinoWindow& window_;
    std::vector<MovedBinary> moved_;
    std::vector<std::filesystem::path> keptCopies_;
};

} // namespace launcher::update
