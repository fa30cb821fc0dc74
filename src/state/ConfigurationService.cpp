/*
 * Holds the launcher's configuration in memory, loads it from and saves it to config.json in the
 * base directory, and turns the configured folder texts into absolute, normalised paths. Current
 * copies the record under mutex_. Save takes saveMutex_ first, so when saves overlap, the record
 * and the file change in the same order. Load reports its outcome to the window as one status
 * line.
 */
#include "state/ConfigurationService.h"

#include "common/FileReplacement.h"
#include "platform/PathText.h"
#include "protocol/PhotinoMessage.h"

namespace launcher::state {

namespace {
constexpr const char* kFileName = "config.json";
} // namespace

std::optional<LauncherConfig> ReadLauncherConfig(std::string_view text) {
    return json::Deserialize<LauncherConfig>(text, json::Registry::Precise);
}

std::filesystem::path ResolveBelow(const std::filesystem::path& baseDirectory, const std::string& path) {
    return baseDirectory / platform::PathFromUtf8(path); // joining with an absolute path yields that path
}

std::filesystem::path FullFolderPath(const std::filesystem::path& baseDirectory, const std::string& path) {
    // Example: base /opt/l and "./Varnholm/client" give /opt/l/./Varnholm/client, which
    // lexically_normal turns into /opt/l/Varnholm/client.
    return std::filesystem::absolute(ResolveBelow(baseDirectory, path)).lexically_normal();
}

ConfigurationService::ConfigurationService(std::filesystem::path baseDirectory, LauncherConfig config)
    : baseDirectory_(std::move(baseDirectory)), config_(std::move(config)) {}

std::filesystem::path ConfigurationService::FilePath() const {
    return baseDirectory_ / kFileName;
}

LauncherConfig ConfigurationService::Current() const {
    const std::scoped_lock lock(mutex_);
    return config_;
}

bool ConfigurationService::Load(ui::PhotinoWindow& window) {
    const auto path = FilePath();
    if (!std::filesystem::exists(path)) {
        protocol::SendLine(window, "Konfigurationsdatei existiert noch nicht");
        return false;
    }
    try {
        // A file holding JSON null yields nothing: the current record stays, yet the load is still
        // reported as a success and returns true.
        const auto loaded = ReadLauncherConfig(ReadReplaceableFile(path));
        if (loaded) {
            const std::scoped_lock lock(mutex_);
            config_ = *loaded;
        }
        protocol::SendLine(window,
                           "Konfigurationsdatei erfolgreich geladen: " + platform::Utf8FromPath(path));
        return true;
    } catch (const std::exception& error) {
        protocol::SendLine(window, std::string("Fehler beim Laden der Konfiguration: ") + error.what());
        return false;
    }
}

void ConfigurationService::Save(const LauncherConfig& config) {
    // saveMutex_ is held across the file write, while mutex_ is released right after the swap, so
    // Current is not blocked by the slow write.
    const std::scoped_lock saving(saveMutex_);
    {
        const std::scoped_lock lock(mutex_);
        config_ = config;
    }
    ReplaceFile(FilePath(), json::Serialize(config));
}

std::string ConfigurationService::GetJson() const {
    return json::Serialize(Current());
}

std::string ConfigurationService::ResolveFolder(const std::optional<std::string>& configured) const {
    // A null member only comes from a hand-edited file; it stands for the base directory itself.
    return platform::Utf8FromPath(FullFolderPath(baseDirectory_, configured.value_or("")));
}

std::string ConfigurationService::getUOPath() const {
    return ResolveFolder(Current().UltimaOnlinePath);
}

std::string ConfigurationService::getCUOLauncherPath() const {
    return ResolveFolder(Current().ClassicUOLauncherPath);
}

} // namespace launcher::state
