#pragma once

// The pieces of the end-to-end runs: the local world (tools/world) on the ports the test launchers were
// built for, the launcher started as a player starts it, and what both leave behind.

#include "TestDesktop.h"
#include "platform/Descriptor.h"
#include "testkit/FileSystemProbes.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launcher::e2e {

namespace fs = std::filesystem;

// Waits (polling) until the condition holds; false when it still does not at the limit.
bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& condition);

// The end-to-end world's ports belong to one run at a time on this machine: runs of other build folders
// wait here instead of failing on a port in use. Held until destroyed.
class PortLock {
public:
    explicit PortLock(int portBase);

private:
    platform::Descriptor lock_;
};

// A program started with its standard streams written to files and with changes to the environment
// (entries without a value are removed). Killed at the end if it still runs.
class RunningProgram {
public:
    struct Start {
        fs::path program;
        std::vector<std::string> arguments;
        fs::path workingDirectory;
        std::map<std::string, std::optional<std::string>> environmentChanges;
        fs::path standardOutput;
        fs::path standardError;
    };
    explicit RunningProgram(const Start& start);
    // A child this process has taken over (as the reaper of orphans) from a program that ended.
    explicit RunningProgram(pid_t adopted);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // The exit code once it ended (-1 when a signal ended it); nothing while it still runs at the limit.
    std::optional<int> WaitForExit(std::chrono::seconds limit);
    bool Running();
    // Sends the signal while the program runs.
    void Signal(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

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
    fs::path stateDir;
    // The cloud's client folder; the world writes its sample client into it when it is empty.
    fs::path clientFolder;
    int portBase = 0;
    WorldFaults faults;
};

// tools/world/start in the background, stopped at the end (and with this process at the latest).
class LocalWorld {
public:
    explicit LocalWorld(const WorldOptions& options);
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    // A value of world.env, e.g. "WORLD_PLUGIN_TAG".
    const std::string& operator[](const std::string& name) const;
    fs::path EnvFile() const { return stateDir_ / "world.env"; }

    // How many answered requests of the request log match, e.g. "website GET /api/launcher-downloads ".
    std::size_t CountRequests(const std::regex& pattern) const;
    std::string RequestLog() const;
    // The body bytes the cloud sent in its answers to GETs of files (200 and 206), cut ones included.
    std::uintmax_t ServedFileBytes() const;

    // The launcher archives the website offers, instead of the ones it offers now.
    void PublishLauncherArchives(const std::vector<fs::path>& archives) const;

    // Every token, code and code verifier the provider has handled.
    std::vector<std::string> Secrets() const;

private:
    fs::path stateDir_;
    RunningProgram process_;
    std::map<std::string, std::string> values_;
};

// Makes this process the reaper of orphaned descendants, so that a launcher that restarts itself leaves its
// successor as a child of the test.
void AdoptOrphans();

// A child of this process that runs the executable, once there is one within the limit.
std::optional<pid_t> WaitForChildRunning(const fs::path& executable, std::chrono::seconds limit);

// One entry of "log.txt".
struct LogEntry {
    std::string category;
    std::string text;
};
// The entries, each "<timestamp> [category] text", the text running on to the next entry.
std::vector<LogEntry> ReadLauncherLog(const fs::path& file);
// The texts of the MESSAGE lines sent to the page, in order.
std::vector<std::string> SentLines(const std::vector<LogEntry>& entries);
// The kinds of the messages the page sent, in order.
std::vector<std::string> ReceivedKinds(const std::vector<LogEntry>& entries);

using testkit::FilesBelow;

// Unpacks a ZIP archive into the folder with unzip.
void Unpack(const fs::path& archive, const fs::path& folder);

// A left click at the point of the page, which fills the window.
void ClickInWindow(const testkit::WindowGeometry& window, int x, int y);

// The whole screen as a PNG file.
void Screenshot(const fs::path& file);

} // namespace launcher::e2e
