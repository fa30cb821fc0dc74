#include "update/ProtectedBinaries.h"

#include "platform/System.h"

#include <algorithm>
#include <system_error>

namespace launcher::update {

namespace fs = std::filesystem;

fs::path BackupNameOf(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return path.parent_path() / ((dot == std::string::npos ? name : name.substr(0, dot)) + ".bak");
}

std::vector<BackupName> BackupNames() {
    std::vector<BackupName> names;
    for (const auto binary : platform::ProtectedBinaryNames()) {
        const std::string backup = BackupNameOf(std::string(binary)).string();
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
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

} // namespace launcher::update
