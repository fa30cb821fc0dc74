#pragma once

// The local world (tools/world) for the tests that run the launcher against it: started with its state
// in a folder of the test, on free ports or on the fixed ports a launcher was built for, with the
// failures a test asks for; the values of its world.env and what its request log recorded.

#include "common/BuildSettings.h"
#include "testkit/RunningProgram.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace launcher::testkit {

// The first of the programs the world and its browser need that is not on PATH; nothing when all are.
std::optional<std::string> MissingWorldTool();

// world.env: lines NAME='value', a quote inside written as '\''; a line without a value is skipped.
std::map<std::string, std::string> ReadWorldEnv(const std::filesystem::path& file);

// Failures the world is asked for (tools/world/README.md).
struct WorldFaults {
    // The first download of a client file larger than this is cut off after this many bytes.
    std::optional<int> dropDownloadAfter{};
    // That share of the cloud's downloads and listings fails (cut off, or 503 with Retry-After), the same
    // request at most twice in a row; the seed makes the failures repeatable.
    std::optional<double> flakyRate{};
    std::optional<int> seed{};
    // The website offers every launcher archive tampered with: its checksum fits the changed bytes, its
    // signature is still the original's.
    bool tamperedLauncherUpdate = false;
};

struct WorldOptions {
    std::filesystem::path stateDir;
    // The cloud's client folder; the world writes its sample client into it when it is empty.
    std::filesystem::path clientFolder;
    // The first of the world's five loopback ports; nothing: free ports, which world.env names.
    std::optional<int> portBase{};
    // The operator's private key that signs the launcher archives the website offers; nothing: a key the
    // world makes in its state folder.
    std::optional<std::filesystem::path> releaseKey{};
    WorldFaults faults{};
};

// tools/world/start in the background, stopped at the end (and with this process at the latest). Its
// output goes to start-output.txt in the state folder, which a failed start shows.
class LocalWorld {
public:
    explicit LocalWorld(const WorldOptions& options);
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    // A value of world.env, e.g. "WORLD_PLUGIN_TAG".
    const std::string& operator[](const std::string& name) const;
    std::filesystem::path EnvFile() const { return stateDir_ / "world.env"; }

    // The cloud and the CA bundle only.
    BuildSettings CloudSettings() const;
    // Every origin of the world, as a launcher built for it has them.
    BuildSettings LauncherSettings(const std::string& version) const;

    std::string RequestLog() const;
    // How many answered requests of the request log match, e.g. "website GET /api/launcher-downloads ".
    std::size_t CountRequests(const std::regex& pattern) const;
    // Waits (bounded) until the request log holds a line with the fragment.
    bool LogHasLineContaining(const std::string& fragment) const;
    // The body bytes the cloud sent in its answers to GETs of files (200 and 206), cut ones included.
    std::uintmax_t ServedFileBytes() const;

    // The launcher archives the website offers, instead of the ones it offers now.
    void PublishLauncherArchives(const std::vector<std::filesystem::path>& archives) const;

    // Every token, code and code verifier the provider has handled.
    std::vector<std::string> Secrets() const;

private:
    std::filesystem::path stateDir_;
    RunningProgram process_;
    std::map<std::string, std::string> values_;
};

} // namespace launcher::testkit
