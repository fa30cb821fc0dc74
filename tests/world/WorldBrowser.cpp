#include "LocalWorld.h"

#include "testkit/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace launcher::world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const fs::path kWorldDir = WORLD_DIR;
const fs::path kTestDir = WORLD_TEST_DIR;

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

// world.env: lines NAME='value', a quote inside written as '\''.
std::map<std::string, std::string> ReadEnvFile(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || line.size() < equals + 3) {
            continue;
        }
        values.emplace(line.substr(0, equals),
                       Unquoted(std::string_view(line).substr(equals + 2, line.size() - equals - 3)));
    }
    return values;
}
} // namespace

std::optional<std::string> MissingWorldTool() {
    for (const auto* tool : {"node", "npm", "openssl", "curl"}) {
        if (!OnPath(tool)) {
            return tool;
        }
    }
    return std::nullopt;
}

LocalWorld::LocalWorld(const fs::path& stateDir, const fs::path& clientFolder)
    : stateDir_(stateDir),
      child_(platform::StartProcess(
          {.program = kWorldDir / "start",
           .arguments = {"--state-dir", stateDir.string(), "--port-base", "auto", "--seed-client",
                         clientFolder.string(), "--stop-with-pid", std::to_string(::getpid())}})) {
    const auto envFile = stateDir / "world.env";
    // The first start may install the world's packages.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!fs::exists(envFile)) {
        if (child_.WaitFor(100ms).has_value() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("Die lokale Welt ist nicht gestartet");
        }
    }
    values_ = ReadEnvFile(envFile);
}

LocalWorld::~LocalWorld() {
    ::kill(static_cast<pid_t>(child_.pid()), SIGTERM);
    child_.WaitFor(20s);
}

BuildSettings LocalWorld::CloudSettings() const {
    BuildSettings settings;
    settings.cloudBaseAddress = values_.at("WORLD_CLOUD_ORIGIN");
    settings.caBundle = values_.at("WORLD_CA_BUNDLE");
    return settings;
}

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

bool LocalWorld::LogHasLineContaining(const std::string& fragment) const {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (testkit::ReadWholeFile(stateDir_ / "world.log").find(fragment) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

WorldBrowser::WorldBrowser(const LocalWorld& world, fs::path cookieJar)
    : world_(world), cookieJar_(std::move(cookieJar)) {}

WorldBrowser::~WorldBrowser() {
    ExitCodes();
}

void WorldBrowser::Open(const std::string& url) {
    auto run = platform::StartProcess(
        {.program = kTestDir / "browser_sign_in.sh",
         .arguments = {world_["WORLD_CA_BUNDLE"], cookieJar_.string(), world_["WORLD_PROVIDER_ISSUER"],
                       world_["WORLD_ACCOUNT_USER"], world_["WORLD_ACCOUNT_PASSWORD"], url}});
    const std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
}

std::vector<int> WorldBrowser::ExitCodes() {
    const std::lock_guard lock(mutex_);
    std::vector<int> codes;
    for (auto& run : runs_) {
        codes.push_back(run.WaitFor(30s).value_or(-1));
    }
    return codes;
}

} // namespace launcher::world
