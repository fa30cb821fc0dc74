#pragma once

// "config.json" beside the launcher: the two folders the player chose.

#include "common/JsonRecords.h"
#include "ui/PhotinoWindow.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace launcher::state {

struct LauncherConfig {
    // Folder of the ClassicUO launcher: installed into and started from there.
    std::optional<std::string> ClassicUOLauncherPath = (std::filesystem::path(".") / "Varnholm").string();
    // Folder of the game client's files: synchronised and named in the game profile.
    std::optional<std::string> UltimaOnlinePath =
        (std::filesystem::path(".") / "Varnholm" / "client").string();

    bool operator==(const LauncherConfig&) const = default;
};

// Reads a configuration sent by the page or stored in the file. Yields nothing for JSON null; throws
// json::JsonReadError for text that is not JSON or holds a member the record lacks.
std::optional<LauncherConfig> ReadLauncherConfig(std::string_view text);

class ConfigurationService {
public:
    ConfigurationService(std::filesystem::path baseDirectory, LauncherConfig config);

    // Replaces the current configuration by the file's; reports on the window. False when there is
    // no file or it could not be read (the current configuration then stays).
    bool Load(ui::PhotinoWindow& window);
    // Makes config the current one and writes it (see common/FileReplacement.h): a reader of the file
    // sees the old or the new record whole, and a failed write leaves the old file whole and throws
    // std::filesystem::filesystem_error (the current record is then already the new one). Saves
    // take turns, so after a successful save the file holds the current record.
    void Save(const LauncherConfig& config);
    std::string GetJson() const;

    std::string getUOPath() const;
    std::string getCUOLauncherPath() const;

    LauncherConfig Current() const;
    std::filesystem::path FilePath() const;

private:
    std::string ResolveFolder(const std::optional<std::string>& configured) const;

    std::filesystem::path baseDirectory_;
    std::mutex saveMutex_;     // one save at a time: record and file change in the same order
    mutable std::mutex mutex_; // guards the whole-record swap only
    LauncherConfig config_;
};

// The base directory joined with a configured path; an absolute path stays as it is.
std::filesystem::path ResolveBelow(const std::filesystem::path& baseDirectory, const std::string& path);

// The folder a configured path stands for: resolved below the base directory, absolute and normalised.
// getUOPath and getCUOLauncherPath yield it for the stored paths.
std::filesystem::path FullFolderPath(const std::filesystem::path& baseDirectory, const std::string& path);

} // namespace launcher::state

template <> struct launcher::json::RecordFields<launcher::state::LauncherConfig> {
    using C = launcher::state::LauncherConfig;
    static constexpr auto fields = std::make_tuple(Field{"ClassicUOLauncherPath", &C::ClassicUOLauncherPath},
                                                   Field{"UltimaOnlinePath", &C::UltimaOnlinePath});
};
