/*
 * Derives the backup name of a protected file by replacing its extension with ".bak", groups the
 * protected names of this system that share one backup name in their listed order, and tells a
 * file or link that can be moved apart from a folder or a path that cannot be read.
 */
#include "update/ProtectedBinaries.h"

#include "platform/PathText.h"
#include "platform/System.h"

#include <algorithm>
#include <system_error>

namespace launcher::update {

namespace fs = std::filesystem;

fs::path BackupNameOf(const fs::path& path) {
    const std::string name = platform::Utf8FromPath(path.filename());
    // rfind finds the last dot, so "a.tar.gz" becomes "a.tar.bak", while a name without a dot is
    // kept whole before ".bak".
    const auto dot = name.rfind('.');
    return path.parent_path() /
           platform::PathFromUtf8((dot == std::string::npos ? name : name.substr(0, dot)) + ".bak");
}

std::vector<BackupName> BackupNames() {
    std::vector<BackupName> names;
    for (const auto binary : platform::ProtectedBinaryNames()) {
        const std::string backup = platform::Utf8FromPath(BackupNameOf(platform::PathFromUtf8(binary)));
        // A linear search keeps the first-seen order of backup names and adds later binaries to
        // the entry already there.
        const auto known = std::find_if(names.begin(), names.end(),
                                        [&](const BackupName& name) { return name.backup == backup; });
        if (known == names.end()) {
            names.push_back({backup, {std::string(binary)}});
        } else {
            known->binaries.emplace_back(binary);
        }
    }
    return names;
}

bool IsFileToMove(const fs::path& path) {
    std::error_code error;
    // symlink_status looks at the link itself and not its target; any error, a missing path
    // included, counts as nothing to move.
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

} // namespace launcher::update
