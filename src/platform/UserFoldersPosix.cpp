/*
 * Gathers the POSIX home folders: the password database's entry for the real user id, then HOME,
 * each absolute path kept once in that order.
 */
#include "platform/UserFolders.h"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace launcher::platform {

namespace {

std::filesystem::path AccountHomeFolder() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // When sysconf gives no positive size, a 16384-byte buffer is used instead.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Any failure, a missing entry or a null directory yields an empty path, which HomeFolders
    // drops.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return found->pw_dir;
}

std::filesystem::path EnvironmentHomeFolder() {
    const char* home = std::getenv("HOME");
    return home == nullptr ? std::filesystem::path() : std::filesystem::path(home);
}

} // namespace

std::vector<std::filesystem::path> HomeFolders() {
    std::vector<std::filesystem::path> folders;
    for (auto folder : {AccountHomeFolder(), EnvironmentHomeFolder()}) {
        // An empty or relative path is dropped, and a HOME equal to the account's home is kept
        // once.
        if (folder.is_absolute() && std::ranges::find(folders, folder) == folders.end()) {
            folders.push_back(std::move(folder));
        }
    }
    return folders;
}

} // namespace launcher::platform
