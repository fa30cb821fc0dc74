#pragma once

// The two folder fields of the page's settings, as the folder messages (SELECTFOLDER, OPENFOLDER,
// FULLPATH) name them in Value.

#include "state/ConfigurationService.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace launcher::app {

enum class FolderField : std::int32_t {
    ClassicUOLauncher = 1,
    UltimaOnline = 2,
};

// The field that a message's Value names; nothing for any other value.
std::optional<FolderField> FolderFieldOf(std::optional<std::int32_t> value);

// The field's name in the player's lines, the one the folder checks use.
std::string FolderLabel(FolderField field);

// The title of the field's folder dialog.
std::string FolderDialogTitle(FolderField field);

// The field's stored path.
const std::optional<std::string>& ConfiguredPath(const state::LauncherConfig& config, FolderField field);

// The folder itself when it exists, otherwise the nearest existing folder above it (a folder dialog
// cannot open in a folder that is not there yet); without a trailing separator.
std::filesystem::path NearestExistingFolder(const std::filesystem::path& folder);

// Whether two normalised absolute paths name the same folder, a trailing separator aside.
bool SameFolder(const std::filesystem::path& one, const std::filesystem::path& other);

} // namespace launcher::app
