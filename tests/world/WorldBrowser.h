#pragma once

// The local world (tools/world) for the world tests: started on free ports with its state in a folder of
// the test, the values of its world.env, and the curl browser that signs in with the world's account.

#include "common/BuildSettings.h"
#include "platform/ProcessStarter.h"
#include "testkit/FileSystemProbes.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace launcher::world {

// The first of the programs the world and its browser need that is not on PATH; nothing when all are.
std::optional<std::string> MissingWorldTool();

using testkit::FilesBelow;

// tools/world/start on free ports with its state in stateDir and clientFolder as the cloud's client
// folder; stopped at the end.
class LocalWorld {
public:
    LocalWorld(const std::filesystem::path& stateDir, const std::filesystem::path& clientFolder);
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    // A value of world.env.
    const std::string& operator[](const std::string& name) const { return values_.at(name); }

    // The cloud and the CA bundle only.
    BuildSettings CloudSettings() const;
    // Every origin of the world, as a launcher built for it has them.
    BuildSettings LauncherSettings(const std::string& version) const;

    // Waits (bounded) until the world's request log holds a line with the fragment.
    bool LogHasLineContaining(const std::string& fragment) const;

private:
    std::filesystem::path stateDir_;
    platform::ChildProcess child_;
    std::map<std::string, std::string> values_;
};

// The player's browser: browser_sign_in.sh with the world's account and one cookie jar, started for
// every URL the launcher opens. Waits for its runs at the end.
class WorldBrowser {
public:
    WorldBrowser(const LocalWorld& world, std::filesystem::path cookieJar);
    ~WorldBrowser();
    WorldBrowser(const WorldBrowser&) = delete;
    WorldBrowser& operator=(const WorldBrowser&) = delete;

    void Open(const std::string& url);
    // The exit code of every run so far, in order (-1 for one still running after a generous wait).
    std::vector<int> ExitCodes();

private:
    const LocalWorld& world_;
    std::filesystem::path cookieJar_;
    std::mutex mutex_;
    std::vector<platform::ChildProcess> runs_;
};

} // namespace launcher::world
