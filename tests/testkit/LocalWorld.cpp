/*
 * Starts the local world as a child process from the start program in WORLD_DIR and waits until it
 * has written its environment file. Tests are then answered from that file's NAME='value' lines:
 * origins and keys for build settings, the request log to count and search, and the downloads
 * folder to fill. The secrets the world recorded are read from the state folder. The constructor
 * throws with the start output when no environment file appears. The destructor sends SIGTERM and
 * waits for the process to end.
 */
#include "testkit/LocalWorld.h"

#include "testkit/TempFolder.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace launcher::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kWorldDir = WORLD_DIR;

// Looks for an executable file named program in each folder of PATH, split at ':'. An unset PATH
// finds nothing, and empty folder entries are skipped.
bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path == nullptr ? "" : path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The text between a value's quotes, with every '\'' turned back into a quote.
std::string Unquoted(std::string_view quoted) {
    // For it'\''s the loop yields it's; any other character is copied as it is.
    constexpr std::string_view kEscapedQuote = "'\\''";
    std::string value;
    while (!quoted.empty()) {
        if (quoted.starts_with(kEscapedQuote)) {
            value += '\'';
            quoted.remove_prefix(kEscapedQuote.size());
        } else {
            value += quoted.front();
            quoted.remove_prefix(1);
        }
    }
    return value;
}

// Without portBase the world gets "auto". The secrets file named here is the one Secrets() reads
// back. Fault flags are added only when set, their values as decimal text.
std::vector<std::string> WorldArguments(const WorldOptions& options) {
    std::vector<std::string> arguments{
        "--state-dir",      options.stateDir.string(),
        "--port-base",      options.portBase ? std::to_string(*options.portBase) : "auto",
        "--seed-client",    options.clientFolder.string(),
        "--stop-with-pid",  std::to_string(::getpid()),
        "--record-secrets", (options.stateDir / "secrets.txt").string()};
    if (options.releaseKey) {
        arguments.insert(arguments.end(), {"--release-key", options.releaseKey->string()});
    }
    const auto& faults = options.faults;
    if (faults.dropDownloadAfter) {
        arguments.insert(arguments.end(),
                         {"--drop-download-after", std::to_string(*faults.dropDownloadAfter)});
    }
    if (faults.flakyRate) {
        arguments.insert(arguments.end(), {"--flaky", std::to_string(*faults.flakyRate)});
    }
    if (faults.seed) {
        arguments.insert(arguments.end(), {"--seed", std::to_string(*faults.seed)});
    }
    if (faults.tamperedLauncherUpdate) {
        arguments.emplace_back("--tampered-launcher-update");
    }
    return arguments;
}

// Standard output and error go to one file, which the constructor shows when the start fails.
RunningProgram::Start WorldStart(const WorldOptions& options) {
    fs::create_directories(options.stateDir);
    const auto output = options.stateDir / "start-output.txt";
    return {.program = kWorldDir / "start",
            .arguments = WorldArguments(options),
            .workingDirectory = options.stateDir,
            .environmentChanges = {},
            .standardOutput = output,
            .standardError = output};
}

} // namespace

// Returns the first of the four tools, in this order, that is not on PATH, or nothing when all are
// found.
std::optional<std::string> MissingWorldTool() {
    for (const auto* tool : {"node", "npm", "openssl", "curl"}) {
        if (!OnPath(tool)) {
            return tool;
        }
    }
    return std::nullopt;
}

// Each line is NAME='value'. The name is the text before the first '='; the value skips "='" and
// drops the last character. For A='x' (size 5, '=' at 1) that is substr(3, 1), "x". Lines without
// '=' or shorter than that are skipped. For a repeated name the first value stays, as emplace does
// not replace.
std::map<std::string, std::string> ReadWorldEnv(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || line.size() < equals + 3) {
            continue;
        }
        values.emplace(line.substr(0, equals),
                       Unquoted(std::string_view(line).substr(equals + 2, line.size() - equals - 3)));
    }
    return values;
}

LocalWorld::LocalWorld(const WorldOptions& options)
    : stateDir_(options.stateDir), process_(WorldStart(options)) {
    // The first start may install the world's packages.
    const bool ready = WaitUntil(180s, [this] { return fs::exists(EnvFile()) || !process_.Running(); });
    // The wait also ends when the process exits. An exit without the file, or the time running
    // out, throws with everything the start program printed.
    if (!ready || !fs::exists(EnvFile())) {
        throw std::runtime_error("the local world did not start:\n" +
                                 ReadWholeFile(stateDir_ / "start-output.txt"));
    }
    // Read once here; later changes to the file are not seen.
    values_ = ReadWorldEnv(EnvFile());
}

LocalWorld::~LocalWorld() {
    // Then waits up to 20 s for the process to end.
    process_.Signal(SIGTERM);
    process_.WaitForExit(20s);
}

const std::string& LocalWorld::operator[](const std::string& name) const {
    // An unknown name throws std::out_of_range from at().
    return values_.at(name);
}

BuildSettings LocalWorld::CloudSettings() const {
    BuildSettings settings;
    settings.cloudBaseAddress = values_.at("WORLD_CLOUD_ORIGIN");
    settings.caBundle = values_.at("WORLD_CA_BUNDLE");
    return settings;
}

// Builds on CloudSettings, so the launcher uses the same cloud origin and CA bundle. Every key
// must be in the environment file, or at() throws.
BuildSettings LocalWorld::LauncherSettings(const std::string& version) const {
    auto settings = CloudSettings();
    settings.version = version;
    settings.websiteBaseAddress = values_.at("WORLD_WEBSITE_ORIGIN");
    settings.classicUoReleaseHost = values_.at("WORLD_CLASSICUO_ORIGIN");
    settings.releaseApiOrigin = values_.at("WORLD_RELEASE_API_ORIGIN");
    settings.releaseOwner = values_.at("WORLD_RELEASE_OWNER");
    settings.releaseKeys = values_.at("WORLD_RELEASE_KEY");
    return settings;
}

// Read anew on each call, so it includes requests logged since the last one.
std::string LocalWorld::RequestLog() const {
    return ReadWholeFile(values_.at("WORLD_LOG"));
}

// regex_search counts a line at most once, however often the pattern occurs in it.
std::size_t LocalWorld::CountRequests(const std::regex& pattern) const {
    std::istringstream lines(RequestLog());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += std::regex_search(line, pattern) ? 1 : 0;
    }
    return count;
}

bool LocalWorld::LogHasLineContaining(const std::string& fragment) const {
    // Polls for about five seconds: up to 100 reads, 50 ms apart. It searches the whole log text,
    // so the fragment may also span lines.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (RequestLog().find(fragment) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::uintmax_t LocalWorld::ServedFileBytes() const {
    // "... cloud GET /dav/spaces/<space>/<path> 206 (abgebrochen) range=bytes=100- sent=4096"
    const std::regex fileAnswer(
        R"( cloud GET /dav/spaces/\S+ 20[06](?: \(abgebrochen\))? range=\S+ sent=(\d+)$)");
    // Only GET answers under /dav/spaces with status 200 or 206 count, aborted or not, and only
    // when sent= ends the line. The example line above adds 4096.
    std::istringstream lines(RequestLog());
    std::uintmax_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, fileAnswer)) {
            bytes += std::stoull(match[1]);
        }
    }
    return bytes;
}

void LocalWorld::PublishLauncherArchives(const std::vector<fs::path>& archives) const {
    // Removes everything in the folder first, so only the given archives are offered.
    const fs::path folder = values_.at("WORLD_LAUNCHER_DOWNLOADS");
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
    }
    for (const auto& archive : archives) {
        // The website leaves hidden files out, so it never offers half a copy.
        const auto partial = folder / ("." + archive.filename().string());
        fs::copy_file(archive, partial);
        // The rename stays within the folder, so the visible name appears only once the copy is
        // complete.
        fs::rename(partial, folder / archive.filename());
    }
}

std::vector<std::string> LocalWorld::Secrets() const {
    std::vector<std::string> secrets;
    // Lines the world recorded through --record-secrets; empty lines are left out, and a missing
    // file gives none.
    std::ifstream in(stateDir_ / "secrets.txt");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            secrets.push_back(line);
        }
    }
    return secrets;
}

} // namespace launcher::testkit
