#pragma once

#include <filesystem>

namespace launcher::platform {

// Shows a local folder in the player's file manager: Explorer on Windows, "xdg-open" on Linux, "open"
// on macOS, with the folder as the opener's one argument and without waiting for it. Local folders
// never go through the browser opener, which takes web addresses only.
//
// Throws std::system_error (naming the opener) when the opener cannot be started.
void OpenInFileManager(const std::filesystem::path& folder);

} // namespace launcher::platform
