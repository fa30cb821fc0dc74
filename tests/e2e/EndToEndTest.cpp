// The launcher as a player uses it, from the first click to the game: the executable and its page
// unpacked from the release archive into a folder of their own, the local world behind every remote
// service, a private X display, and real clicks on the page's buttons. The system browser is a stand-in
// that signs in at the world's provider; ClassicUOLauncher is the world's stand-in that records its calls.

#include "EndToEndSupport.h"
#include "Programs.h"
#include "TestDesktop.h"
#include "testkit/Digests.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace launcher::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

const int kPortBase = E2E_PORT_BASE;
const fs::path kCaBundle = E2E_CA_BUNDLE;
const std::string kVersion = E2E_VERSION;
const fs::path kArchive = E2E_ARCHIVE;
const std::string kNextVersion = E2E_NEXT_VERSION;
const fs::path kNextArchive = E2E_NEXT_ARCHIVE;
const std::string kLiveServerHost = E2E_LIVE_SERVER_HOST;
const fs::path kBrowserFolder = BROWSER_FOLDER;
const fs::path kArtefactFolder = ARTEFACT_FOLDER;

// Where the page puts its buttons in the 1024 x 800 window.
struct PagePoint {
    int x;
    int y;
};
constexpr PagePoint kLoginButton{840, 173};
constexpr PagePoint kStartLiveButton{840, 466};
constexpr PagePoint kExitButton{1000, 24};

// Lines of the world's request log.
const std::regex kForumRequest(R"( website GET /forum/api/view/)");
const std::regex kLauncherDownloadsRequest(R"( website GET /api/launcher-downloads )");
const std::regex kCutOffDownload(R"( cloud GET /dav/spaces/\S+ 20[06] \(abgebrochen\) )");
const std::regex kBusyAnswer(R"( cloud (GET|PROPFIND) /dav/spaces/\S+ 503( |$))");
const std::regex kSignInBegins(R"( cloud GET /\.well-known/webfinger)");

// Three base64url parts with a JSON header: an ID token or any other JWT.
const std::regex kJwtLike(R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*)");

bool OnPath(const std::string& program) {
    return testkit::RunProgram({"sh", "-c", "command -v \"$0\" >/dev/null", program}).exitCode == 0;
}

// The first of the expected beginnings that the lines do not show in this order, if any.
std::optional<std::string> FirstMissingInOrder(const std::vector<std::string>& lines,
                                               const std::vector<std::string>& expectedStarts) {
    auto line = lines.begin();
    for (const auto& expected : expectedStarts) {
        line = std::find_if(line, lines.end(),
                            [&](const std::string& text) { return text.starts_with(expected); });
        if (line == lines.end()) {
            return expected;
        }
        ++line;
    }
    return std::nullopt;
}

std::string Listing(const std::vector<std::string>& lines) {
    std::ostringstream text;
    for (const auto& line : lines) {
        text << "\n  " << line;
    }
    return text.str();
}

// The calls the ClassicUOLauncher stand-in recorded: each "# ClassicUOLauncher <time>" line, then one
// argument per line.
std::vector<std::vector<std::string>> RecordedCalls(const fs::path& record) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(fs::exists(record) ? testkit::ReadWholeFile(record) : "");
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# ClassicUOLauncher ")) {
            calls.emplace_back();
        } else if (!calls.empty()) {
            calls.back().push_back(line);
        }
    }
    return calls;
}

// The SHA-1 of every file below the folder by its relative path; nothing when there is no such folder.
std::map<std::string, std::string> DigestsBelow(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    if (fs::is_directory(folder)) {
        for (const auto& [name, content] : FilesBelow(folder)) {
            digests.emplace(name, testkit::Sha1Hex(content));
        }
    }
    return digests;
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        for (const auto* tool : {"node", "npm", "openssl", "curl", "unzip", "Xvfb", "xdotool", "import"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " fehlt (scripts/setup installiert es)";
            }
        }
        testkit::UseTestDesktop();
        AdoptOrphans();
        portLock_.emplace(kPortBase);
    }

    // After a failure the screen and what the launcher, the browser and the world wrote are kept beside
    // the test; a launcher that still runs is asked to end first, which writes out its log.
    void TearDown() override {
        if (!HasFailure()) {
            return;
        }
        Screenshot(ArtefactFile("failed.png"));
        if (launcher_ && launcher_->Running()) {
            launcher_->Signal(SIGTERM);
            launcher_->WaitForExit(20s);
        }
        const std::vector<std::pair<fs::path, std::string>> kept{
            {Base() / "log.txt", "log.txt"},
            {StandardOutput(), "stdout.txt"},
            {StandardError(), "stderr.txt"},
            {temp_ / "browser" / "browser.txt", "browser.txt"},
            {temp_ / "world" / "world.log", "world.log"}};
        for (const auto& [file, name] : kept) {
            std::error_code ignored;
            fs::copy_file(file, ArtefactFile(name), fs::copy_options::overwrite_existing, ignored);
        }
    }

    fs::path Base() const { return temp_ / "launcher"; }
    fs::path ClientFolder() const { return Base() / "UO"; }
    fs::path ClassicUoFolder() const { return Base() / "ClassicUO"; }
    fs::path CloudClient() const { return temp_ / "cloud-client"; }
    fs::path PluginVersionFile() const { return ClassicUoFolder() / "REDODOruriz" / ".version"; }
    fs::path GameRecord() const { return temp_ / "classicuo.txt"; }
    const LocalWorld& World() const { return *world_; }

    void StartWorld(const std::vector<fs::path>& offeredArchives, const WorldFaults& faults = {}) {
        world_.emplace(WorldOptions{.stateDir = temp_ / "world",
                                    .clientFolder = CloudClient(),
                                    .portBase = kPortBase,
                                    .releaseKey = E2E_RELEASE_KEY,
                                    .faults = faults});
        fs::copy_file(World()["WORLD_CA_BUNDLE"], kCaBundle, fs::copy_options::overwrite_existing);
        World().PublishLauncherArchives(offeredArchives);
    }

    // A client folder for the cloud with files of several MiB beside small ones, so that a cut file is worth
    // continuing, instead of the world's sample client; its size in all.
    std::uintmax_t WriteCloudClientWithLargeFiles() const {
        constexpr std::size_t kMiB = 1024 * 1024;
        std::vector<std::pair<std::string, std::size_t>> files{{"art.mul", 3 * kMiB},
                                                               {"Karten/map0.mul", 2 * kMiB},
                                                               {"Karten/Höhlen/dungeon1.mul", 3 * kMiB / 2},
                                                               {"hues.mul", 64 * 1024},
                                                               {"tiledata.mul", 200 * 1024},
                                                               {"Texte/Begrüßung.txt", 90},
                                                               {"Texte/Regeln des Reichs.txt", 120}};
        for (int sound = 1; sound <= 10; ++sound) {
            files.emplace_back(
                (sound < 10 ? "Klänge/klang0" : "Klänge/klang") + std::to_string(sound) + ".wav", 4096);
        }
        std::mt19937 bytes(20240501);
        std::uintmax_t total = 0;
        for (const auto& [name, size] : files) {
            std::string content(size, '\0');
            std::ranges::generate(content, [&] { return static_cast<char>(bytes() & 0xff); });
            temp_.WriteFile((fs::relative(CloudClient(), temp_.Path()) / name).string(), content);
            total += size;
        }
        return total;
    }

    // The launcher as a player installs it: its release archive unpacked into a folder, whose
    // configuration keeps the ClassicUO launcher and the game client inside it.
    void InstallLauncher() {
        Unpack(kArchive, Base());
        temp_.WriteFile("launcher/config.json",
                        R"({"ClassicUOLauncherPath": "ClassicUO", "UltimaOnlinePath": "UO"})");
    }

    std::map<std::string, std::optional<std::string>> LauncherEnvironment() const {
        const char* path = std::getenv("PATH");
        const std::string refusingProxy = "http://127.0.0.1:9";
        return {
            {"PATH", kBrowserFolder.string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path)},
            {"WORLD_ENV_FILE", World().EnvFile().string()},
            {"BROWSER_FOLDER", (temp_ / "browser").string()},
            {"WORLD_CUO_RECORD", GameRecord().string()},
            // Nothing may leave the machine: every address but loopback goes to a proxy that refuses.
            {"http_proxy", refusingProxy},
            {"https_proxy", refusingProxy},
            {"HTTPS_PROXY", refusingProxy},
            {"ALL_PROXY", refusingProxy},
            {"no_proxy", "127.0.0.1,localhost"},
            {"NO_PROXY", "127.0.0.1,localhost"},
            {"WAYLAND_DISPLAY", std::nullopt},
        };
    }

    void StartLauncher() {
        const auto pagesBefore = World().CountRequests(kForumRequest);
        launcher_.emplace(RunningProgram::Start{.program = Base() / "RODazuvavi",
                                                .arguments = {},
                                                .workingDirectory = temp_.Path(),
                                                .environmentChanges = LauncherEnvironment(),
                                                .standardOutput = StandardOutput(),
                                                .standardError = StandardError()});
        window_ = WaitForPage(pagesBefore);
    }

    fs::path StandardOutput() const { return temp_ / "stdout.txt"; }
    fs::path StandardError() const { return temp_ / "stderr.txt"; }

    // The launcher's window once its page has asked for the news: the page wires its buttons before it
    // reports that it is ready.
    testkit::WindowGeometry WaitForPage(std::size_t pagesBefore) {
        const auto id = testkit::FindWindowId("Varnholm Launcher");
        Require(!id.empty(), "the launcher's window");
        Require(WaitUntil(60s, [&] { return World().CountRequests(kForumRequest) > pagesBefore; }),
                "the page's request for the news");
        return testkit::ReadWindowGeometry(id);
    }

    // Clicks the point, and again while the sign does not show within the time (a click that lands
    // before the page is ready is lost, and so is a LOGIN while another one runs).
    void ClickUntil(PagePoint point, std::chrono::seconds limit, const std::function<bool()>& sign,
                    const std::string& what) {
        bool seen = false;
        for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
            ClickInWindow(window_, point.x, point.y);
            seen = WaitUntil(limit, sign);
        }
        Require(seen, what);
    }

    // A click on "Anmelden & aktualisieren"; every LOGIN begins with the look for a newer launcher. The
    // click is repeated when that look does not come within the patience.
    void ClickLogin(std::chrono::seconds patience = 30s) {
        const auto before = World().CountRequests(kLauncherDownloadsRequest);
        ClickUntil(
            kLoginButton, patience, [&] { return World().CountRequests(kLauncherDownloadsRequest) > before; },
            "the LOGIN after a click on the login button");
    }

    void WaitForPlugin() {
        Require(WaitUntil(180s,
                          [&] {
                              return fs::exists(PluginVersionFile()) &&
                                     testkit::ReadWholeFile(PluginVersionFile()) ==
                                         World()["WORLD_PLUGIN_TAG"];
                          }),
                "the plugin of the world's release after the file synchronisation");
    }

    // A click on the exit button; the launcher ends.
    int ClickExit(RunningProgram& launcher) {
        ClickUntil(
            kExitButton, 20s, [&] { return !launcher.Running(); },
            "the end after a click on the exit button");
        return launcher.WaitForExit(0s).value_or(-2);
    }

    std::vector<std::string> LauncherOutputs() const {
        return {testkit::ReadWholeFile(Base() / "log.txt"), testkit::ReadWholeFile(StandardOutput()),
                testkit::ReadWholeFile(StandardError())};
    }

    fs::path ArtefactFile(const std::string& name) const {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        return kArtefactFolder / (std::string(test->name()) + "-" + name);
    }

    // Ends the test with the missing step; the screen at that moment is kept beside the test.
    void Require(bool condition, const std::string& what) const {
        if (!condition) {
            const auto file = ArtefactFile("waiting.png");
            Screenshot(file);
            throw std::runtime_error("did not come: " + what + " (screen: " + file.string() + ")");
        }
    }

    testkit::TempFolder temp_;
    std::optional<PortLock> portLock_;
    std::optional<LocalWorld> world_;
    std::optional<RunningProgram> launcher_;
    testkit::WindowGeometry window_;
};

TEST_F(EndToEnd, LoginBringsTheClientAndThePluginAndStartPlaysTheProfile) {
    StartWorld({kArchive});
    InstallLauncher();
    temp_.WriteFile("launcher/UO/alt.mul", "nicht mehr in der Cloud");
    StartLauncher();

    ClickLogin();
    WaitForPlugin();
    EXPECT_EQ(FilesBelow(ClientFolder(), {"REMOVED"}), FilesBelow(CloudClient()));
    EXPECT_EQ(testkit::ReadWholeFile(ClientFolder() / "REMOVED" / "alt.mul"), "nicht mehr in der Cloud");
    const auto pluginFile = ClassicUoFolder() / "REDODOruriz" / "REDODOruriz.dll";
    EXPECT_TRUE(fs::is_regular_file(pluginFile));

    // Starting the game saves the profile, plays it and closes the launcher.
    ClickUntil(
        kStartLiveButton, 30s, [&] { return !launcher_->Running() || !RecordedCalls(GameRecord()).empty(); },
        "the game start after a click on the start button");
    EXPECT_EQ(launcher_->WaitForExit(60s), 0);
    // The launcher does not wait for the game, which may record its call a moment later.
    WaitUntil(30s, [&] {
        const auto calls = RecordedCalls(GameRecord());
        return !calls.empty() && calls.back() == std::vector<std::string>{"play", "--name=Varnholm"};
    });
    EXPECT_THAT(RecordedCalls(GameRecord()),
                ElementsAre(ElementsAre("create-profile", "--name=Varnholm", "--server=" + kLiveServerHost,
                                        "--port=2593", "--client-version=6.0.14.1",
                                        "--uo-path=" + ClientFolder().string(), "--encryption-type=0",
                                        "--set-default", "--plugin=" + pluginFile.string()),
                            ElementsAre("play", "--name=Varnholm")));

    // The log holds the whole exchange up to the profile step, which closes it.
    const auto entries = ReadLauncherLog(Base() / "log.txt");
    EXPECT_THAT(ReceivedKinds(entries), ElementsAre("READY", "LOGIN", "START"));
    const auto lines = SentLines(entries);
    EXPECT_EQ(FirstMissingInOrder(lines,
                                  {"Prüfe auf neue Launcher-Version",
                                   "Launcher liegt bereits in der erwarteten Version '" + kVersion + "' vor.",
                                   "Starte Login Flow",
                                   "Login erfolgreich als '" + World()["WORLD_ACCOUNT_USER"] + "'",
                                   "Dateiabgleich abgeschlossen",
                                   "REDODOruriz '" + World()["WORLD_PLUGIN_TAG"] + "' erfolgreich abgelegt",
                                   "Starte den ClassicUO Client", "ClassicUO Launcher erfolgreich abgelegt",
                                   "Profil für 'Varnholm' wird im ClassicUOLauncher gespeichert"}),
              std::nullopt)
        << Listing(lines);

    // No secret of the sign-in reaches the log or the launcher's streams.
    const auto secrets = World().Secrets();
    ASSERT_THAT(secrets, Not(IsEmpty())) << "the world recorded no secret of the sign-in";
    for (const auto& output : LauncherOutputs()) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(output.find(secret), std::string::npos) << "a secret of the sign-in: " << secret;
        }
        EXPECT_FALSE(std::regex_search(output, kJwtLike)) << "a token";
    }
}

TEST_F(EndToEnd, LoginInstallsTheNewerLauncherWhichStartsInItsPlaceAndReportsTheUpdate) {
    StartWorld({kArchive, kNextArchive});
    InstallLauncher();
    StartLauncher();
    const auto pagesBefore = World().CountRequests(kForumRequest);

    ClickLogin();
    // The launcher unpacks the newer one over its folder, starts it and ends.
    EXPECT_EQ(launcher_->WaitForExit(120s), 0);
    const auto successorPid = WaitForChildRunning(Base() / "RODazuvavi", 60s);
    ASSERT_TRUE(successorPid.has_value()) << "no launcher started in the place of the old one";
    RunningProgram successor(*successorPid);
    window_ = WaitForPage(pagesBefore);
    EXPECT_EQ(ClickExit(successor), 0);

    EXPECT_EQ(testkit::RunProgram({(Base() / "RODazuvavi").string(), "--version"}).output,
              kNextVersion + "\n");
    EXPECT_TRUE(fs::is_regular_file(Base() / "RODazuvavi.bak")) << "the old launcher is kept as a backup";
    const auto lines = SentLines(ReadLauncherLog(Base() / "log.txt"));
    EXPECT_THAT(lines, Contains("Update des Launchers von Version " + kVersion + " auf Version " +
                                kNextVersion + " erfolgreich!"))
        << Listing(lines);
}

// A compromised website offers the next launcher changed, with a checksum that fits the change; the
// signature is still the operator's over the original. The launcher refuses it, stays as it is and goes on
// with the login.
TEST_F(EndToEnd, ATamperedLauncherUpdateIsRefusedAndTheLauncherStaysAtItsVersion) {
    StartWorld({kArchive, kNextArchive}, {.tamperedLauncherUpdate = true});
    InstallLauncher();
    Unpack(kArchive, temp_ / "original");
    StartLauncher();

    ClickLogin();
    Require(WaitUntil(120s, [&] { return World().CountRequests(kSignInBegins) > 0; }),
            "the sign-in after the refused update");
    EXPECT_EQ(ClickExit(*launcher_), 0);

    EXPECT_EQ(testkit::RunProgram({(Base() / "RODazuvavi").string(), "--version"}).output, kVersion + "\n");
    EXPECT_EQ(testkit::ReadWholeFile(Base() / "RODazuvavi"),
              testkit::ReadWholeFile(temp_ / "original" / "RODazuvavi"));
    EXPECT_EQ(FilesBelow(Base() / "wwwroot"), FilesBelow(temp_ / "original" / "wwwroot"));
    EXPECT_FALSE(fs::exists(Base() / "RODazuvavi.bak"));
    EXPECT_FALSE(fs::exists(Base() / ".RODazuvavi-update"));
    const auto lines = SentLines(ReadLauncherLog(Base() / "log.txt"));
    EXPECT_EQ(FirstMissingInOrder(lines,
                                  {"Prüfe auf neue Launcher-Version",
                                   "Führe Update auf Version '" + kNextVersion + "' durch...",
                                   "Lade Update herunter...",
                                   "Das Launcher-Update ist nicht gültig signiert und wird nicht installiert",
                                   "Starte Login Flow"}),
              std::nullopt)
        << Listing(lines);
}

TEST_F(EndToEnd, ADownloadCutOffIsTriedAgainWithinTheSameLoginAndLeavesNoPieceBehind) {
    StartWorld({kArchive}, {.dropDownloadAfter = 4096});
    InstallLauncher();
    StartLauncher();

    ClickLogin();
    Require(WaitUntil(120s, [&] { return World().CountRequests(kCutOffDownload) > 0; }),
            "a client file download that the world cut off");
    WaitForPlugin();
    EXPECT_EQ(FilesBelow(ClientFolder()), FilesBelow(CloudClient()))
        << "no piece of the cut download is left";
    EXPECT_EQ(ClickExit(*launcher_), 0);

    const auto entries = ReadLauncherLog(Base() / "log.txt");
    EXPECT_THAT(ReceivedKinds(entries), Contains("LOGIN").Times(1)) << "the player pressed LOGIN once";
    const auto lines = SentLines(entries);
    EXPECT_THAT(lines, Not(Contains(StartsWith("Der Vorgang wurde abgebrochen: ")))) << Listing(lines);
    EXPECT_EQ(FirstMissingInOrder(
                  lines, {"Starte Login Flow",
                          "Verbindung unterbrochen, neuer Versuch (2 von 4): ", "Dateiabgleich abgeschlossen",
                          "REDODOruriz '" + World()["WORLD_PLUGIN_TAG"] + "' erfolgreich abgelegt"}),
              std::nullopt)
        << Listing(lines);
}

// With this seed the world's flaky line answers the first listing of the client folder 503, cuts art.mul at
// four fifths and cuts or refuses more listings and downloads after that: a run that starts a cut file of
// 1 MiB or more again from its first byte fetches about 1.7 times the tree, one that continues it hardly
// more than the tree.
TEST_F(EndToEnd, OneLoginThroughAFlakyConnectionBringsEveryFileAndFetchesLittleMoreThanTheTree) {
    const auto treeBytes = WriteCloudClientWithLargeFiles();
    StartWorld({kArchive}, {.flakyRate = 0.3, .seed = 40});
    InstallLauncher();
    StartLauncher();

    ClickLogin();
    WaitForPlugin();
    EXPECT_EQ(DigestsBelow(ClientFolder()), DigestsBelow(CloudClient()));
    EXPECT_EQ(ClickExit(*launcher_), 0);

    EXPECT_GT(World().CountRequests(kCutOffDownload), 0U) << "the world cut off no download";
    EXPECT_GT(World().CountRequests(kBusyAnswer), 0U) << "the world answered nothing with 503";
    EXPECT_LT(static_cast<double>(World().ServedFileBytes()), 1.3 * static_cast<double>(treeBytes));

    const auto entries = ReadLauncherLog(Base() / "log.txt");
    EXPECT_THAT(ReceivedKinds(entries), Contains("LOGIN").Times(1)) << "the player pressed LOGIN once";
    const auto lines = SentLines(entries);
    EXPECT_THAT(lines, Not(Contains(StartsWith("Der Vorgang wurde abgebrochen: ")))) << Listing(lines);
    EXPECT_EQ(FirstMissingInOrder(lines,
                                  {"Starte Login Flow", "Dateiabgleich abgeschlossen",
                                   "REDODOruriz '" + World()["WORLD_PLUGIN_TAG"] + "' erfolgreich abgelegt"}),
              std::nullopt)
        << Listing(lines);
}

} // namespace
} // namespace launcher::e2e
