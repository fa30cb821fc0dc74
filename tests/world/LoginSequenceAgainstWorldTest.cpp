// The whole LOGIN of the launcher against the local world: the website's launcher list, the provider's
// sign-in through the curl browser, the client files from the cloud and the plugin from the release
// service.

#include "WorldBrowser.h"
#include "app/LauncherService.h"
#include "testkit/FakeWindow.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <chrono>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher::world {
namespace {

using testkit::FilesBelow;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The version of this tree, which the world publishes as the current launcher.
const std::string kTreeVersion = LAUNCHER_TREE_VERSION;

// This fixture matches LauncherAgainstWorld, but drives the whole LauncherService through one UI
// message instead of the cloud service alone.
class LoginSequenceAgainstWorld : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = MissingWorldTool()) {
            GTEST_SKIP() << *missing << " fehlt (scripts/setup installiert es)";
        }
        world_.emplace(WorldOptions{.stateDir = temp_ / "world", .clientFolder = CloudClient()});
        browser_.emplace(*world_, temp_ / "cookies");
        // The launcher's base directory must exist before the service is built on it.
        fs::create_directories(BaseDirectory());
        cloud::LoginOptions options;
        options.openBrowser = [this](const std::string& url) { browser_->Open(url); };
        options.waitLimit = 2min;
        // The launcher settings carry kTreeVersion, so the update check finds the launcher already
        // current and downloads nothing.
        service_.emplace(BaseDirectory(), world_->LauncherSettings(kTreeVersion), std::move(options));
    }

    void TearDown() override {
        service_.reset();
        browser_.reset();
    }

    fs::path CloudClient() const { return temp_ / "cloud-client"; }
    fs::path BaseDirectory() const { return temp_ / "launcher"; }

    testkit::TempFolder temp_;
    std::optional<LocalWorld> world_;
    std::optional<WorldBrowser> browser_;
    testkit::FakeWindow window_;
    std::optional<app::LauncherService> service_;
};

TEST_F(LoginSequenceAgainstWorld, ChecksTheLauncherSignsInSynchronisesAndUpdatesThePluginInThisOrder) {
    // The LOGIN message runs the whole sequence before it returns, so the lines can be checked
    // right after it, and Busy must be false by then.
    service_->HandleUiMessage(window_, protocol::PhotinoMessage{protocol::PhotinoMessageType::LOGIN,
                                                                std::nullopt, std::nullopt, std::nullopt});

    const auto lines = window_.SentLines();
    const auto& world = *world_;
    const std::string tag = world["WORLD_PLUGIN_TAG"];
    // 7 fixed leading lines plus 4 fixed trailing lines make 11. This guard keeps the iterator
    // arithmetic below valid; with exactly 11 lines the middle loop runs zero times.
    ASSERT_GE(lines.size(), 11u) << ::testing::PrintToString(lines);
    EXPECT_THAT(
        std::vector(lines.begin(), lines.begin() + 7),
        ElementsAre("Prüfe auf neue Launcher-Version",
                    "Launcher liegt bereits in der erwarteten Version '" + kTreeVersion + "' vor.",
                    "Starte Login Flow", "Warte darauf, dass sich eingeloggt wurde...",
                    StartsWith("Rufe den Browser mit folgender URL auf:\n" + world["WORLD_PROVIDER_ISSUER"]),
                    "Login erfolgreich als '" + world["WORLD_ACCOUNT_USER"] + "'",
                    "Frage Daten bei der Cloud an"));
    // The client's files in the order the workers take them.
    const auto uo = fs::path(service_->Configuration().getUOPath());
    // The per-file lines come from the download workers, whose order is not fixed, so each middle
    // line is checked only for one of two prefixes under the client path.
    for (auto line = lines.begin() + 7; line != lines.end() - 4; ++line) {
        EXPECT_TRUE(line->starts_with("Datei nicht vorhanden, lade herunter: " + uo.string() + "/") ||
                    line->starts_with("Datei heruntergeladen: " + uo.string() + "/"))
            << *line;
    }
    EXPECT_THAT(std::vector(lines.end() - 4, lines.end()),
                ElementsAre("Dateiabgleich abgeschlossen", "Prüfe auf neue Version des REDODOruriz...",
                            "Lade REDODOruriz '" + tag + "' herunter...",
                            "REDODOruriz '" + tag + "' erfolgreich abgelegt"));

    EXPECT_EQ(FilesBelow(uo), FilesBelow(CloudClient()));
    // On failure the plugin path is printed, so a missing file shows where it was expected.
    EXPECT_TRUE(fs::is_regular_file(service_->GetPluginDllPath())) << service_->GetPluginDllPath();
    EXPECT_FALSE(service_->Busy());
    // Exactly one browser run, which must have exited with 0.
    EXPECT_THAT(browser_->ExitCodes(), ElementsAre(0));
    // The website's log proves that the launcher list was actually fetched from it.
    EXPECT_TRUE(world_->LogHasLineContaining(" website GET /api/launcher-downloads 200"));
}

} // namespace
} // namespace launcher::world
