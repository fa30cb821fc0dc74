#pragma once

// The running launcher's own files (platform::ProtectedBinaryNames) that an update moves to backup names
// before it puts the new ones in place. The backups stay after the update, until the next one replaces
// them.

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::update {

// The path with the extension of its file name (from the last dot on) replaced by ".bak", or ".bak"
// appended when the name has no dot: RODazuvavi.exe and RODazuvavi both become RODazuvavi.bak.
std::filesystem::path BackupNameOf(const std::filesystem::path& path);

// One backup name of this system and the protected files that are moved to it, in their order (on Linux
// "RODazuvavi" and "RODazuvavi.dll" share "RODazuvavi.bak").
struct BackupName {
    std::string backup;
    std::vector<std::string> binaries;
};
std::vector<BackupName> BackupNames();

// A file or a symbolic link (which is moved itself, not what it leads to), not a folder.
bool IsFileToMove(const std::filesystem::path& path);

} // namespace launcher::update
