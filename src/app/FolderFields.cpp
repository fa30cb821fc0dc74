/*
 * Maps the page's folder field codes to fields, labels, dialog titles and stored paths. The path
 * helpers ignore a trailing separator by dropping an empty last element, so NearestExistingFolder
 * and SameFolder work on the folder itself.
 */
#include "app/FolderFields.h"

#include <system_error>

namespace launcher::app {

namespace {
std::filesystem::path WithoutTrailingSeparator(const std::filesystem::path& path) {
    // Example: "/a/b/" has no filename but has a relative path, so it becomes "/a/b"; a root such
    // as "/" has no relative path and stays as it is.
    return !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
}
} // namespace

std::optional<FolderField> FolderFieldOf(std::optional<std::int32_t> value) {
    if (value == static_cast<std::int32_t>(FolderField::ClassicUOLauncher)) {
        return FolderField::ClassicUOLauncher;
    }
    if (value == static_cast<std::int32_t>(FolderField::UltimaOnline)) {
        return FolderField::UltimaOnline;
    }
    return std::nullopt;
}

std::string FolderLabel(FolderField field) {
    return field == FolderField::ClassicUOLauncher ? "ClassicUO Launcher" : "Ultima Online";
}

std::string FolderDialogTitle(FolderField field) {
    return field == FolderField::ClassicUOLauncher ? "Ordner des ClassicUO Launchers wählen"
                                                   : "Ordner des Ultima Online Clients wählen";
}

const std::optional<std::string>& ConfiguredPath(const state::LauncherConfig& config, FolderField field) {
    return field == FolderField::ClassicUOLauncher ? config.ClassicUOLauncherPath : config.UltimaOnlinePath;
}

std::filesystem::path NearestExistingFolder(const std::filesystem::path& folder) {
    auto nearest = WithoutTrailingSeparator(folder);
    std::error_code unreadable; // a folder that cannot be looked at counts as missing
    // Walks upward until it finds a directory or only the root is left. An error from is_directory
    // counts as "not a directory". A relative path with no existing ancestor ends as an empty
    // path.
    while (!std::filesystem::is_directory(nearest, unreadable) && nearest.has_relative_path()) {
        nearest = nearest.parent_path();
    }
    return nearest;
}

bool SameFolder(const std::filesystem::path& one, const std::filesystem::path& other) {
    return WithoutTrailingSeparator(one) == WithoutTrailingSeparator(other);
}

} // namespace launcher::app
