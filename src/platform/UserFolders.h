#pragma once

#include <filesystem>
#include <vector>

namespace launcher::platform {

// The folders the system knows as the player's home: on Windows the user profile, elsewhere the home
// folder of the process's user account and the one that HOME names, when they differ. Only absolute
// paths are given; none when the system names none.
std::vector<std::filesystem::path> HomeFolders();

} // namespace launcher::platform
