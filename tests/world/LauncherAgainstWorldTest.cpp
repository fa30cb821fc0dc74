// The launcher's cloud account and client update against the local world: the world's real OpenID
// provider, its cloud with WebDAV over a folder on disk, and a browser (curl) that fills the login form
// and follows the redirect to the launcher's loopback listener.

#include "cloud/NextcloudService.h"
#include "platform/ProcessStarter.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace launcher::world {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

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
        std::string value = line.substr(equals + 2, line.size() - equals - 3);
        for (auto at = value.find("'\\''"); at != std::string::npos; at = value.find("'\\''", at + 1)) {
            value.replace(at, 4, "'");
        }
        values.emplace(line.substr(0, equals), std::move(value));
    }
    return values;
}

// Every file below the folder by its relative path, with its content; the folders named in `skip`
// (directly below the root) are left out.
std::map<std::string, std::string> FilesBelow(const fs::path& root,
                                              const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> files;
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator();
         ++entry) {
        const auto relative = fs::relative(entry->path(), root);
        if (entry.depth() == 0 && std::ranges::find(skip, relative.string()) != skip.end()) {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_regular_file()) {
            files.emplace(relative.string(), testkit::ReadWholeFile(entry->path()));
        }
    }
    return files;
}

// tools/world/start on free ports with its state in a folder of its own; stopped at the end.
class LocalWorld {
public:
    LocalWorld(const fs::path& stateDir, const fs::path& clientFolder)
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

    ~LocalWorld() {
        ::kill(static_cast<pid_t>(child_.pid()), SIGTERM);
        child_.WaitFor(20s);
    }

    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    const std::string& operator[](const std::string& name) const { return values_.at(name); }

    BuildSettings Settings() const {
        BuildSettings settings;
        settings.cloudBaseAddress = values_.at("WORLD_CLOUD_ORIGIN");
        settings.caBundle = values_.at("WORLD_CA_BUNDLE");
        return settings;
    }

    // Waits (bounded) until the world's request log holds a line with the fragment.
    bool LogHasLineContaining(const std::string& fragment) const {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (testkit::ReadWholeFile(stateDir_ / "world.log").find(fragment) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    fs::path stateDir_;
    platform::ChildProcess child_;
    std::map<std::string, std::string> values_;
};

class LauncherAgainstWorld : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* tool : {"node", "npm", "openssl", "curl"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " fehlt (scripts/setup installiert es)";
            }
        }
        world_.emplace(temp_ / "world", CloudClient());
        cloud::LoginOptions options;
        options.openBrowser = [this](const std::string& url) { OpenBrowser(url); };
        options.waitLimit = 2min;
        service_ = std::make_unique<cloud::NextcloudService>(world_->Settings(), std::move(options));
    }

    void TearDown() override {
        service_.reset();
        const std::lock_guard lock(mutex_);
        for (auto& browser : browsers_) {
            browser.WaitFor(30s);
        }
    }

    fs::path CloudClient() const { return temp_ / "cloud-client"; }

    // The launcher's browser: the scripted one, with the demo account.
    void OpenBrowser(const std::string& url) {
        const auto& world = *world_;
        auto browser =
            platform::StartProcess({.program = kTestDir / "browser_sign_in.sh",
                                    .arguments = {world["WORLD_CA_BUNDLE"], (temp_ / "cookies").string(),
                                                  world["WORLD_PROVIDER_ISSUER"], world["WORLD_ACCOUNT_USER"],
                                                  world["WORLD_ACCOUNT_PASSWORD"], url}});
        const std::lock_guard lock(mutex_);
        browsers_.push_back(std::move(browser));
    }

    std::vector<int> BrowserExitCodes() {
        const std::lock_guard lock(mutex_);
        std::vector<int> codes;
        for (auto& browser : browsers_) {
            codes.push_back(browser.WaitFor(30s).value_or(-1));
        }
        return codes;
    }

    std::vector<std::string> LinesContaining(const std::string& fragment) const {
        std::vector<std::string> found;
        std::ranges::copy_if(window_.SentLines(), std::back_inserter(found), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
        return found;
    }

    testkit::TempFolder temp_;
    std::optional<LocalWorld> world_;
    testkit::FakeWindow window_;
    std::unique_ptr<cloud::NextcloudService> service_;

private:
    std::mutex mutex_;
    std::vector<platform::ChildProcess> browsers_;
};

TEST_F(LauncherAgainstWorld, SignInNamesThePlayerAndFindsTheClientSpace) {
    ASSERT_TRUE(service_->DoLogin(window_)) << ::testing::PrintToString(window_.SentLines());

    EXPECT_EQ(service_->UserName(), (*world_)["WORLD_ACCOUNT_USER"]);
    EXPECT_THAT(window_.SentLines(),
                Contains("Login erfolgreich als '" + (*world_)["WORLD_ACCOUNT_USER"] + "'"));
    EXPECT_THAT(BrowserExitCodes(), ElementsAre(0));
    EXPECT_EQ(service_->FetchWebdavSpaceId(window_), (*world_)["WORLD_CLIENT_SPACE_ID"]);
}

TEST_F(LauncherAgainstWorld, ClientUpdateMakesTheFolderEqualToTheCloudsFolder) {
    ASSERT_TRUE(service_->DoLogin(window_));
    const auto uo = temp_ / "uo";
    temp_.WriteFile("uo/alt.mul", "nicht mehr in der Cloud");
    temp_.WriteFile("uo/Texte/Begrüßung.txt", "veraltet");

    service_->UpdateClientFiles(window_, uo);

    EXPECT_EQ(FilesBelow(uo, {"REMOVED"}), FilesBelow(CloudClient()));
    EXPECT_EQ(testkit::ReadWholeFile(uo / "REMOVED" / "alt.mul"), "nicht mehr in der Cloud");
    EXPECT_THAT(LinesContaining("Datei ist unterschiedlich, lade herunter: "),
                ElementsAre(HasSubstr((uo / "Texte" / "Begrüßung.txt").string())));
    EXPECT_EQ(window_.SentLines().back(), "Dateiabgleich abgeschlossen");
}

TEST_F(LauncherAgainstWorld, SecondRunFetchesOnlyWhatChangedInTheCloud) {
    ASSERT_TRUE(service_->DoLogin(window_));
    const auto uo = temp_ / "uo";
    service_->UpdateClientFiles(window_, uo);
    window_.ClearSent();

    std::ofstream(CloudClient() / "Karten" / "Höhlen" / "dungeon1.mul", std::ios::app) << "neuer Gang";
    service_->UpdateClientFiles(window_, uo);

    EXPECT_THAT(LinesContaining("lade herunter"),
                ElementsAre("Datei ist unterschiedlich, lade herunter: " +
                            (uo / "Karten" / "Höhlen" / "dungeon1.mul").string()));
    EXPECT_THAT(LinesContaining("verschoben"), IsEmpty());
    EXPECT_EQ(FilesBelow(uo), FilesBelow(CloudClient()));
}

TEST_F(LauncherAgainstWorld, LogoutRevokesTheTokenSoTheCloudRefusesTheNextRun) {
    ASSERT_TRUE(service_->DoLogin(window_));

    service_->Logout();

    EXPECT_FALSE(service_->HasAccessToken());
    EXPECT_TRUE(world_->LogHasLineContaining(" provider POST /token/revocation 200"));
    window_.ClearSent();
    service_->UpdateClientFiles(window_, temp_ / "uo");
    EXPECT_THAT(window_.SentLines(),
                Contains(HasSubstr("Die Spaces der Cloud konnten nicht abgefragt werden: ")));
    EXPECT_FALSE(fs::exists(temp_ / "uo" / "art.mul"));
}

} // namespace
} // namespace launcher::world
