#include "state/ConfigurationService.h"

#include "common/FileReplacement.h"
#include "protocol/PhotinoMessage.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace launcher::state {

namespace {
constexpr const char* kFileName = "config.json";

std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno, std::generic_category(), "Die Datei kann nicht geöffnet werden");
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw std::system_error(errno, std::generic_category(), "Die Datei kann nicht gelesen werden");
    }
    return content.str();
}
} // namespace

std::optional<LauncherConfig> ReadLauncherConfig(std::string_view text) {
    return json::Deserialize<LauncherConfig>(text, json::Registry::Precise);
}

std::filesystem::path ResolveBelow(const std::filesystem::path& baseDirectory, const std::string& path) {
    return baseDirectory / path; // joining with an absolute path yields that path
}

std::filesystem::path FullFolderPath(const std::filesystem::path& baseDirectory, const std::string& path) {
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
        const auto loaded = ReadLauncherConfig(ReadFileText(path));
        if (loaded) {
            const std::scoped_lock lock(mutex_);
            config_ = *loaded;
        }
        protocol::SendLine(window, "Konfigurationsdatei erfolgreich geladen: " + path.string());
        return true;
    } catch (const std::exception& error) {
        protocol::SendLine(window, std::string("Fehler beim Laden der Konfiguration: ") + error.what());
        return false;
    }
}

void ConfigurationService::Save(const LauncherConfig& config) {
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
    return FullFolderPath(baseDirectory_, configured.value_or("")).string();
}

std::string ConfigurationService::getUOPath() const {
    return ResolveFolder(Current().UltimaOnlinePath);
}

std::string ConfigurationService::getCUOLauncherPath() const {
    return ResolveFolder(Current().ClassicUOLauncherPath);
}

} // namespace launcher::state
