/*
 * Starts browser_sign_in.sh for each opened URL with the world's CA bundle, the shared cookie jar,
 * the issuer, the account and the URL. The child processes are collected under a mutex. ExitCodes
 * waits for each of them, and the destructor calls ExitCodes so that the runs are waited for
 * before the browser goes away.
 */
#include "WorldBrowser.h"

#include <chrono>

namespace launcher::world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const fs::path kTestDir = WORLD_TEST_DIR;
} // namespace

WorldBrowser::WorldBrowser(const LocalWorld& world, fs::path cookieJar)
    : world_(world), cookieJar_(std::move(cookieJar)) {}

// Waits up to 30 s for each run before the browser is gone; the result is discarded.
WorldBrowser::~WorldBrowser() {
    ExitCodes();
}

void WorldBrowser::Open(const std::string& url) {
    auto run = platform::StartProcess(
        {.program = kTestDir / "browser_sign_in.sh",
         .arguments = {world_["WORLD_CA_BUNDLE"], cookieJar_.string(), world_["WORLD_PROVIDER_ISSUER"],
                       world_["WORLD_ACCOUNT_USER"], world_["WORLD_ACCOUNT_PASSWORD"], url}});
    // Only the push needs the lock, because starting the process does not touch runs_; Open may be
    // called from the service's thread while a test reads ExitCodes.
    const std::lock_guard lock(mutex_);
    runs_.push_back(std::move(run));
}

std::vector<int> WorldBrowser::ExitCodes() {
    const std::lock_guard lock(mutex_);
    std::vector<int> codes;
    for (auto& run : runs_) {
        // A run still going after 30 s is reported as -1, not waited for further.
        codes.push_back(run.WaitFor(30s).value_or(-1));
    }
    return codes;
}

} // namespace launcher::world
