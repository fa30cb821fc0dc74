#pragma once

// The curl browser that signs in with the local world's account, for the world tests.

#include "platform/ProcessStarter.h"
#include "testkit/LocalWorld.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace launcher::world {

using testkit::LocalWorld;
using testkit::MissingWorldTool;
using testkit::WorldOptions;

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
