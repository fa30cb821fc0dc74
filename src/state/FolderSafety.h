#pragma once

// Which folders the launcher must never manage. The client folder is synchronised with the cloud, and
// files there that the cloud does not hold are moved aside; the ClassicUO folder is installed into. Either
// one set on the launcher's own folder, on a folder above it, on the root or on the player's home would
// put the launcher's files and the player's own at stake.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace launcher::state {

enum class UnsafeFolder {
    FileSystemRoot,
    HomeFolder,
    BaseDirectory,
    ContainsBaseDirectory,
};

// What makes the folder unsafe to manage, or nothing. Relative paths are taken as they are (callers
// resolve configured paths first); links are followed as far as the paths exist, so another name for
// the same folder is caught as well.
std::optional<UnsafeFolder> FindUnsafeFolder(const std::filesystem::path& folder,
                                             const std::filesystem::path& baseDirectory,
                                             std::span<const std::filesystem::path> homeFolders);

// The end of the refusal line that names the folder: "darf nicht … sein!".
std::string_view RefusalReason(UnsafeFolder kind);

} // namespace launcher::state
