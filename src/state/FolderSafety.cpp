/*
 * Decides whether a folder may be managed. It compares the folder's comparable form with the file
 * system root, each home folder, the launcher's base directory and that directory's ancestors, in
 * that order, and the first match decides the kind reported. RefusalReason turns that kind into
 * the German end of the refusal line.
 */
#include "state/FolderSafety.h"

#include <algorithm>
#include <system_error>

namespace launcher::state {

namespace {

// Absolute, with links resolved where the path exists, normalised, without a trailing separator.
std::filesystem::path ComparableForm(const std::filesystem::path& path) {
    std::error_code error;
    // When weakly_canonical fails, the lexically normalised absolute path is used instead, with no
    // links resolved.
    std::filesystem::path form = std::filesystem::weakly_canonical(path, error);
    if (error) {
        form = std::filesystem::absolute(path, error).lexically_normal();
    }
    // A trailing separator leaves an empty filename: "/a/b/" becomes "/a/b", while a bare root
    // such as "/" has no relative path and stays as it is.
    if (!form.has_filename() && form.has_relative_path()) {
        form = form.parent_path();
    }
    return form;
}

// True when outer lies above inner: every element of outer begins inner, and inner goes on.
bool Contains(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    // Example: outer /a and inner /a/b: outer runs out first while inner still has b, so the
    // result is true; equal paths give false.
    const auto [outerEnd, innerRest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outerEnd == outer.end() && innerRest != inner.end();
}

} // namespace

std::optional<UnsafeFolder> FindUnsafeFolder(const std::filesystem::path& folder,
                                             const std::filesystem::path& baseDirectory,
                                             std::span<const std::filesystem::path> homeFolders) {
    const auto candidate = ComparableForm(folder);
    if (candidate == candidate.root_path()) {
        return UnsafeFolder::FileSystemRoot;
    }
    if (std::ranges::any_of(homeFolders, [&](const std::filesystem::path& home) {
            return ComparableForm(home) == candidate;
        })) {
        return UnsafeFolder::HomeFolder;
    }
    const auto base = ComparableForm(baseDirectory);
    if (candidate == base) {
        return UnsafeFolder::BaseDirectory;
    }
    if (Contains(candidate, base)) {
        return UnsafeFolder::ContainsBaseDirectory;
    }
    return std::nullopt;
}

std::string_view RefusalReason(UnsafeFolder kind) {
    switch (kind) {
    case UnsafeFolder::FileSystemRoot:
        return "darf nicht das Wurzelverzeichnis des Dateisystems sein!";
    case UnsafeFolder::HomeFolder:
        return "darf nicht dein Benutzerordner sein!";
    case UnsafeFolder::BaseDirectory:
        return "darf nicht der Ordner des Launchers sein!";
    case UnsafeFolder::ContainsBaseDirectory:
        return "darf nicht den Ordner des Launchers enthalten!";
    }
    return "darf nicht verwendet werden!";
}

} // namespace launcher::state
