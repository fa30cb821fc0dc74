// The launcher's cloud account and client update against the local world: the world's real OpenID
// provider, its cloud with WebDAV over a folder on disk, and a browser (curl) that fills the login form
// and follows the redirect to the launcher's loopback listener.

#include "WorldBrowser.h"
#include "cloud/NextcloudService.h"
#include "testkit/FakeWindow.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fresh temporary folder holding the world's state, the cookie jar and the client
// folder that the world's cloud serves and that tests edit and compare against.
class LauncherAgainstWorld : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body, so no test runs without the world's tools.
        if (const auto missing = MissingWorldTool()) {
            GTEST_SKIP() << *missing << " fehlt (scripts/setup installiert es)";
        }
        world_.emplace(WorldOptions{.stateDir = temp_ / "world", .clientFolder = CloudClient()});
        browser_.emplace(*world_, temp_ / "cookies");
        cloud::LoginOptions options;
        // Each URL the login opens starts one browser_sign_in.sh run, so BrowserExitCodes has one
        // entry per opened URL.
        options.openBrowser = [this](const std::string& url) { browser_->Open(url); };
        options.waitLimit = 2min;
        service_ = std::make_unique<cloud::NextcloudService>(world_->CloudSettings(), std::move(options));
    }

    void TearDown() override {
        // The service goes first: its openBrowser callback reaches browser_ through this, so it
        // must not outlive the browser. Destroying the browser then waits for its runs.
        service_.reset();
        browser_.reset();
    }

    fs::path CloudClient() const { return temp_ / "cloud-client"; }

    // Waits up to 30 s for each run; a run still going counts as -1.
    std::vector<int> BrowserExitCodes() { return browser_->ExitCodes(); }

    // Keeps the order of SentLines and matches by substring; yields an empty list when no line
    // matches.
    std::vector<std::string> LinesContaining(const std::string& fragment) const {
        std::vector<std::string> found;
        std::ranges::copy_if(window_.SentLines(), std::back_inserter(found), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
        return found;
    }

    testkit::TempFolder temp_;
    std::optional<LocalWorld> world_;
    std::optional<WorldBrowser> browser_;
    testkit::FakeWindow window_;
    std::unique_ptr<cloud::NextcloudService> service_;
};

TEST_F(LauncherAgainstWorld, SignInNamesThePlayerAndFindsTheClientSpace) {
    // The sent lines are printed on failure, so the log of a failed login shows up in the test
    // output.
    ASSERT_TRUE(service_->DoLogin(window_)) << ::testing::PrintToString(window_.SentLines());

    EXPECT_EQ(service_->UserName(), (*world_)["WORLD_ACCOUNT_USER"]);
    EXPECT_THAT(window_.SentLines(),
                Contains("Login erfolgreich als '" + (*world_)["WORLD_ACCOUNT_USER"] + "'"));
    // ElementsAre(0) demands exactly one browser run, and that run must have exited with 0.
    EXPECT_THAT(BrowserExitCodes(), ElementsAre(0));
    EXPECT_EQ(service_->FetchWebdavSpaceId(window_), (*world_)["WORLD_CLIENT_SPACE_ID"]);
}

// The local folder starts with alt.mul, which the cloud no longer has, and an outdated text file.
// Only the text file may be reported as differing, and the sync's last line must be the closing
// one.
TEST_F(LauncherAgainstWorld, ClientUpdateMakesTheFolderEqualToTheCloudsFolder) {
    ASSERT_TRUE(service_->DoLogin(window_));
    const auto uo = temp_ / "uo";
    temp_.WriteFile("uo/alt.mul", "nicht mehr in der Cloud");
    temp_.WriteFile("uo/Texte/Begrüßung.txt", "veraltet");

    service_->UpdateClientFiles(window_, uo);

    EXPECT_EQ(FilesBelow(uo, {"REMOVED"}), FilesBelow(CloudClient()));
    // The stale file must be moved into REMOVED with its old content, not deleted.
    EXPECT_EQ(testkit::ReadWholeFile(uo / "REMOVED" / "alt.mul"), "nicht mehr in der Cloud");
    EXPECT_THAT(LinesContaining("Datei ist unterschiedlich, lade herunter: "),
                ElementsAre(HasSubstr((uo / "Texte" / "Begrüßung.txt").string())));
    EXPECT_EQ(window_.SentLines().back(), "Dateiabgleich abgeschlossen");
}

TEST_F(LauncherAgainstWorld, SecondRunFetchesOnlyWhatChangedInTheCloud) {
    ASSERT_TRUE(service_->DoLogin(window_));
    const auto uo = temp_ / "uo";
    service_->UpdateClientFiles(window_, uo);
    // Clears the first run's lines so that only the second run's reports are checked.
    window_.ClearSent();

    // Appending changes the cloud copy's size and content, so it no longer matches the copy
    // fetched by the first run.
    std::ofstream(CloudClient() / "Karten" / "Höhlen" / "dungeon1.mul", std::ios::app) << "neuer Gang";
    service_->UpdateClientFiles(window_, uo);

    EXPECT_THAT(LinesContaining("lade herunter"),
                ElementsAre("Datei ist unterschiedlich, lade herunter: " +
                            (uo / "Karten" / "Höhlen" / "dungeon1.mul").string()));
    // No "verschoben" line may appear, because the second run finds no stale local file to move
    // aside.
    EXPECT_THAT(LinesContaining("verschoben"), IsEmpty());
    EXPECT_EQ(FilesBelow(uo), FilesBelow(CloudClient()));
}

TEST_F(LauncherAgainstWorld, LogoutRevokesTheTokenSoTheCloudRefusesTheNextRun) {
    ASSERT_TRUE(service_->DoLogin(window_));

    service_->Logout();

    EXPECT_FALSE(service_->HasAccessToken());
    // The provider's log must show the revocation request answered with 200.
    EXPECT_TRUE(world_->LogHasLineContaining(" provider POST /token/revocation 200"));
    window_.ClearSent();
    service_->UpdateClientFiles(window_, temp_ / "uo");
    // With the token revoked, the update fails at the cloud's space query and reports it.
    EXPECT_THAT(window_.SentLines(),
                Contains(HasSubstr("Die Spaces der Cloud konnten nicht abgefragt werden: ")));
    // art.mul must not be present under uo, so no client file was fetched after the failed query.
    EXPECT_FALSE(fs::exists(temp_ / "uo" / "art.mul"));
}

} // namespace
} // namespace launcher::world
