/*
 * Drives the service's game-start path end to end against a local HTTPS release server, a
 * temporary base folder and a fake window. The fixture builds settings that point every release
 * origin at the test server, and copies a probe program to where the launcher program is expected;
 * the probe appends each invocation's arguments to a calls file, which AwaitCalls polls. A START
 * message carries a code that picks the live or the test server. The service may then download and
 * unpack the launcher archive, run a profile step and a play step, and report each stage as a line
 * in the window. Tests check those lines, the recorded calls, window closes and the server's
 * request log.
 */
#include "app/LauncherService.h"
#include "app/LauncherSession.h"
#include "platform/PathText.h"
#include "platform/PlatformTestSupport.h"
#include "platform/System.h"
#include "process/ChildPrograms.h"
#include "testkit/FakeWindow.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipWriter.h"

#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::app {
namespace {

using namespace std::chrono_literals;
using namespace platform::testsupport;
using platform::Utf8FromPath;
using process::testsupport::BecomesTrueInTime;
using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::FakeWindow;
using testkit::HttpsTestServer;
using testkit::ScriptedResponse;
using testkit::TempFolder;

// Where this system's ClassicUO launcher archive is published.
std::string ArchivePath() {
    // Built from the platform's release word, so each system requests its own archive; value()
    // throws if the platform has none.
    return "/ClassicUO/deploy/releases/latest/download/ClassicUOLauncher-" +
           std::string(platform::ReleasePlatformWord().value()) + "-x64-release.zip";
}

// The ClassicUO launcher's program below its folder, "ClassicUOLauncher.exe" on Windows.
std::filesystem::path LauncherProgram() {
    // value() throws std::bad_optional_access where the platform names no launcher program.
    return platform::ClassicUoLauncherProgram().value();
}

// The most a ClassicUO launcher archive may have in these tests; theirs hold the stand-in program, a
// few megabytes where it is linked statically.
constexpr std::uint64_t kArchiveLimit = 16 * 1024 * 1024;
// The shared tail of the profile line; tests prefix it with the profile name, so one text covers
// both the live and the test-server profile.
constexpr const char* kProfileLine =
    "' wird im ClassicUOLauncher gespeichert; falls das Profil zum ersten Mal angelegt wird, öffnet sich der "
    "Launcher und erlaubt dir auf Wunsch deine Zugangsdaten zu hinterlegen";

// Each test gets its own server, base folder, service and window. The service member is built from
// base and releases, so those two must stay declared before it.
class GameStartTest : public testing::Test {
protected:
    // Points both the archive host and the release API at the test server and trusts its CA
    // bundle, so every download stays local, and caps an archive download at kArchiveLimit.
    static BuildSettings SettingsFor(const HttpsTestServer& releases) {
        BuildSettings settings;
        settings.version = "1.0.0.0";
        settings.liveServerHost = "live.varnholm.test";
        settings.testServerHost = "test.varnholm.test";
        settings.classicUoReleaseHost = releases.Origin();
        settings.releaseApiOrigin = releases.Origin();
        settings.releaseOwner = "varnholm";
        settings.caBundle = HttpsTestServer::CaBundlePath();
        settings.gameArchiveDownloadLimit = kArchiveLimit;
        return settings;
    }

    std::filesystem::path LauncherFolder() const { return base / "Varnholm"; }
    std::filesystem::path Executable() const { return LauncherFolder() / LauncherProgram(); }
    // The client folder below the launcher folder; ProfileCall expects it as --uo-path.
    std::string UoFolder() const { return Utf8FromPath(base / "Varnholm" / "client"); }

    // The stand-in for the ClassicUO launcher: the compiled probe, which appends its arguments as one
    // line to "calls" beside it, each followed by "|", so blanks inside an argument show.
    void PlaceLauncher() const {
        // copy_file does not create missing parents, so the folder comes first; overwriting lets a
        // test place the program again.
        std::filesystem::create_directories(Executable().parent_path());
        std::filesystem::copy_file(ProbeProgram(), Executable(),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // A file where the program is expected that no system can start: text, without an execute bit.
    void PlaceTextAsLauncher() const {
        std::filesystem::create_directories(Executable().parent_path());
        // Truncation leaves only text in the file, so no process start can run it.
        std::ofstream(Executable(), std::ios::binary | std::ios::trunc) << "kein Programm\n";
    }
    // Creating this file lets a probe that waits for it finish.
    void Release() const { std::ofstream{base / "release"}; }
    ProbeSettings Waiting() const {
        // A probe with waitFor keeps running until Release creates that file, which lets a test
        // act while the profile step is still in progress.
        return {.report = base / "report", .waitFor = base / "release", .calls = LauncherFolder() / "calls"};
    }

    // Waits until the stand-in has recorded count calls; the calls, one line each.
    std::vector<std::string> AwaitCalls(std::size_t count) const {
        std::vector<std::string> calls;
        BecomesTrueInTime([&] {
            // Cleared on each poll because the whole file is parsed again, so a partly written
            // last line is simply read again next time.
            calls.clear();
            if (!std::filesystem::exists(LauncherFolder() / "calls")) {
                return false;
            }
            const auto text = testkit::ReadWholeFile(LauncherFolder() / "calls");
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                calls.push_back(line);
            }
            // A call is recorded once its line has ended.
            return calls.size() >= count && text.ends_with('\n');
        });
        // Returns whatever the last poll read, even if the wait timed out; callers check the size
        // or the contents.
        return calls;
    }

    // The expected record of a profile step, with each argument followed by '|'. For example,
    // ProfileCall("A", "h", 1) begins "create-profile|--name=A|--server=h|--port=1|" and ends with
    // "--set-default|"; a caller appends any plugin argument after that.
    std::string ProfileCall(const std::string& name, const std::string& host, int port) const {
        return "create-profile|--name=" + name + "|--server=" + host + "|--port=" + std::to_string(port) +
               "|--client-version=6.0.14.1|--uo-path=" + UoFolder() + "|--encryption-type=0|--set-default|";
    }

    // Sends START as the page would, with only the code set; the call returns when HandleUiMessage
    // returns.
    void Start(std::optional<std::int32_t> code) {
        service.HandleUiMessage(window,
                                PhotinoMessage{PhotinoMessageType::START, code, std::nullopt, std::nullopt});
    }

    HttpsTestServer releases;
    TempFolder base;
    LauncherService service{base.Path(), SettingsFor(releases)};
    FakeWindow window;
    // This probe scope has no waitFor file; tests that need the probe to pause open a second scope
    // from Waiting().
    const ScopedProbe probe{{.report = base / "report", .calls = LauncherFolder() / "calls"}};
};

TEST_F(GameStartTest, AMissingClassicUoLauncherIsDownloadedUnpackedAndStarted) {
    // Only the platform's archive path is served; every other target gets 404.
    releases.SetHandler([](const testkit::ReceivedRequest& request) {
        if (request.target != ArchivePath()) {
            return ScriptedResponse::Text(404, "");
        }
        // The archive holds the probe as the launcher program with an executable mode, plus a
        // readme whose presence afterwards shows that the whole archive was unpacked into the
        // launcher folder.
        return ScriptedResponse::Text(
            200,
            testkit::MakeZipArchiveText(
                {{LauncherProgram().generic_string(), testkit::ReadWholeFile(ProbeProgram()), 0100755},
                 {"readme.txt", "ClassicUO", std::nullopt}}),
            "application/zip");
    });

    // Code 1 selects the live server.
    Start(1);

    EXPECT_THAT(window.SentLines(),
                ElementsAre("Starte den ClassicUO Client", "Client nicht vorhanden - wird heruntergeladen...",
                            "ClassicUO Launcher erfolgreich abgelegt",
                            "Profil für 'Varnholm" + std::string(kProfileLine),
                            "Profil 'Varnholm' wird im ClassicUOLauncher gestartet..."));
    // The profile step is recorded before the play step.
    EXPECT_THAT(AwaitCalls(2),
                ElementsAre(ProfileCall("Varnholm", "live.varnholm.test", 2593), "play|--name=Varnholm|"));
    // A successful start closes the window exactly once.
    EXPECT_EQ(window.CloseCount(), 1);
    EXPECT_EQ(testkit::ReadWholeFile(LauncherFolder() / "readme.txt"), "ClassicUO");
    // Exactly one request reaches the server, the GET for the archive.
    ASSERT_EQ(releases.Requests().size(), 1u);
    EXPECT_EQ(releases.Requests()[0].method, "GET");
}

TEST_F(GameStartTest, APresentClassicUoLauncherIsStartedForTheTestServerWithoutADownload) {
    PlaceLauncher();

    // Code 2 selects the test server, whose profile name, host and port differ from the live ones.
    Start(2);

    EXPECT_THAT(window.SentLines(),
                ElementsAre("Starte den ClassicUO Client für den Testserver",
                            "Profil für 'Varnholm Testserver" + std::string(kProfileLine),
                            "Profil 'Varnholm Testserver' wird im ClassicUOLauncher gestartet..."));
    EXPECT_THAT(AwaitCalls(2), ElementsAre(ProfileCall("Varnholm Testserver", "test.varnholm.test", 2595),
                                           "play|--name=Varnholm Testserver|"));
    EXPECT_EQ(window.CloseCount(), 1);
    // With the program already present, nothing is downloaded.
    EXPECT_TRUE(releases.Requests().empty());
}

TEST_F(GameStartTest, AFailedDownloadIsALineAndTheWindowStaysOpen) {
    struct Case {
        const char* what;
        ScriptedResponse response;
        std::string reason;
    };
    // Each case fails the download differently: a 404, a body that is not a zip, and a generated
    // 300 MiB body larger than kArchiveLimit (16 MiB), which the size limit has to cut off.
    const std::vector<Case> cases = {
        {"not found", ScriptedResponse::Text(404, ""),
         "Der Server antwortete auf GET '" + releases.Origin() + ArchivePath() +
             "' mit dem Status 404 (Not Found)"},
        {"not an archive", ScriptedResponse::Text(200, "<html>Wartung</html>", "text/html"),
         "Das Archiv ist beschädigt"},
        {"beyond the limit",
         ScriptedResponse::Generated(
             300ULL * 1024 * 1024,
             [](std::uint64_t, std::span<char> piece) { std::fill(piece.begin(), piece.end(), 'x'); }),
         "Die Antwort des Servers ist zu groß (GET " + releases.Origin() + ArchivePath() + ": mehr als " +
             std::to_string(kArchiveLimit) + " Bytes)"},
    };
    for (const auto& [what, response, reason] : cases) {
        // The response is copied into the handler, so each case replaces the previous server
        // answer.
        releases.SetHandler([response](const testkit::ReceivedRequest&) { return response; });
        FakeWindow page;
        // The start runs inside a session, so the test can check afterwards that the failure
        // became a line and not a crash.
        LauncherSession session({}, service, page);

        session.StartRun([&] {
            service.HandleUiMessage(page,
                                    PhotinoMessage{PhotinoMessageType::START, 1, std::nullopt, std::nullopt});
        });
        ASSERT_TRUE(session.WaitForRuns(60s)) << what;

        const auto lines = page.SentLines();
        // Three lines: the start line, the download line and the abort line; StartsWith allows
        // extra detail after the reason.
        ASSERT_EQ(lines.size(), 3u) << what;
        EXPECT_EQ(lines[1], "Client nicht vorhanden - wird heruntergeladen...") << what;
        EXPECT_THAT(lines[2], StartsWith("Der Vorgang wurde abgebrochen: " + reason)) << what;
        EXPECT_FALSE(session.Crashed()) << what;
        EXPECT_EQ(page.CloseCount(), 0) << what;
        EXPECT_FALSE(std::filesystem::exists(Executable())) << what;
        // A failed download may leave the launcher folder absent or empty, but with no file in it.
        EXPECT_TRUE(!std::filesystem::exists(LauncherFolder()) || std::filesystem::is_empty(LauncherFolder()))
            << what << ": the download left a file";
    }
}

TEST_F(GameStartTest, AReleaseHostThatIsNotHttpsIsRefusedBeforeAnyConnection) {
    // 0.0.0.0 is no loopback address, yet a connection to it reaches this host's listeners: a request
    // that got past the check would reach the test server.
    auto settings = SettingsFor(releases);
    // The http scheme is what must be refused. The port belongs to the real test server, so
    // AcceptedConnections staying 0 shows that no connection was tried.
    settings.classicUoReleaseHost = "http://0.0.0.0:" + std::to_string(releases.Port());
    // A separate base and service keep the fixture's service and settings untouched.
    const TempFolder plainBase;
    LauncherService plainService(plainBase.Path(), settings);
    FakeWindow page;
    LauncherSession session({}, plainService, page);

    session.StartRun([&] {
        plainService.HandleUiMessage(
            page, PhotinoMessage{PhotinoMessageType::START, 1, std::nullopt, std::nullopt});
    });
    ASSERT_TRUE(session.WaitForRuns(60s));

    EXPECT_THAT(page.SentLines(),
                ElementsAre("Starte den ClassicUO Client", "Client nicht vorhanden - wird heruntergeladen...",
                            "Der Vorgang wurde abgebrochen: Die Adresse '" + settings.classicUoReleaseHost +
                                ArchivePath() +
                                "' ist keine sichere https-Adresse; aus ihr wird nichts installiert"));
    EXPECT_FALSE(session.Crashed());
    EXPECT_EQ(page.CloseCount(), 0);
    EXPECT_EQ(releases.AcceptedConnections(), 0U);
    EXPECT_FALSE(std::filesystem::exists(plainBase / "Varnholm" / LauncherProgram()));
}

TEST_F(GameStartTest, AProfileStepThatOutlastsItsLimitEndsTheStartAndRunsOn) {
    PlaceLauncher();
    // A second probe scope that waits for the release file, so the profile step keeps running past
    // the 300 ms limit given below.
    const ScopedProbe waiting(Waiting());

    service.DoStartUO(window, true, 300ms);

    // Only the profile line appears: no play line follows once the limit is reached, and the
    // window stays open.
    EXPECT_THAT(window.SentLines(), ElementsAre("Profil für 'Varnholm" + std::string(kProfileLine)));
    EXPECT_EQ(window.CloseCount(), 0);
    const auto report = AwaitProbeReport(base / "report");
    ASSERT_TRUE(report);
    // The probe is still alive, so reaching the limit ended the start but not the process.
    const auto running = StatusOf(report->pid);
    ASSERT_TRUE(running) << "the profile step was ended at its limit";
    Release();
    // After release the probe exits; its start time tells it apart from a later process that
    // reuses the pid.
    EXPECT_TRUE(DisappearsInTime(report->pid, running->startTime));
    EXPECT_THAT(AwaitCalls(1), ElementsAre(ProfileCall("Varnholm", "live.varnholm.test", 2593)));
    EXPECT_TRUE(releases.Requests().empty());
}

TEST_F(GameStartTest, AProfileStepThatCannotStartEndsTheStart) {
    PlaceTextAsLauncher();

    // The text file has no execute permission, so the profile step fails before the probe could
    // record any call.
    service.DoStartUO(window, true, 300ms);

    EXPECT_THAT(window.SentLines(), ElementsAre("Profil für 'Varnholm" + std::string(kProfileLine)));
    EXPECT_EQ(window.CloseCount(), 0);
    EXPECT_FALSE(std::filesystem::exists(LauncherFolder() / "calls"));
    EXPECT_TRUE(releases.Requests().empty());
}

TEST_F(GameStartTest, AFailedPlayStepKeepsTheWindowAndSaysWhy) {
    // While the profile step runs, its program is moved aside (as Windows allows for a running program)
    // and text takes its place, so the play step cannot start.
    PlaceLauncher();
    const ScopedProbe waiting(Waiting());
    // Start runs on another thread because the waiting probe blocks the profile step until
    // Release.
    auto started = std::async(std::launch::async, [&] { Start(1); });
    // The report appears once the probe is running, so the swap below happens in the middle of the
    // profile step.
    ASSERT_TRUE(AwaitProbeReport(base / "report"));
    // The running program is moved into the base folder rather than deleted.
    std::filesystem::rename(Executable(), base.Path() / LauncherProgram());
    PlaceTextAsLauncher();
    Release();
    started.get();

    const auto lines = window.SentLines();
    // Four lines: the start, the profile line, the play announcement and the error from the play
    // step.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Profil 'Varnholm' wird im ClassicUOLauncher gestartet...");
    EXPECT_THAT(lines[3], StartsWith("Fehler beim Starten: Das Programm '" + Utf8FromPath(Executable()) +
                                     "' kann nicht gestartet werden"));
    EXPECT_EQ(window.CloseCount(), 0);
}

TEST_F(GameStartTest, AnUnknownStartCodeStartsNothing) {
    PlaceLauncher();
    // Unassigned, missing, zero and negative codes each produce one line that quotes the code; a
    // missing code shows as empty quotes.
    const std::vector<std::pair<std::optional<std::int32_t>, std::string>> cases = {
        {3, "Unbekannter Startcode '3'. Bitte melden!"},
        {std::nullopt, "Unbekannter Startcode ''. Bitte melden!"},
        {0, "Unbekannter Startcode '0'. Bitte melden!"},
        {-1, "Unbekannter Startcode '-1'. Bitte melden!"},
    };
    for (const auto& [code, line] : cases) {
        FakeWindow page;
        service.HandleUiMessage(page,
                                PhotinoMessage{PhotinoMessageType::START, code, std::nullopt, std::nullopt});
        EXPECT_THAT(page.SentLines(), ElementsAre(line));
        EXPECT_EQ(page.CloseCount(), 0);
    }
    // No call is recorded, because the probe was never started for any of these codes.
    EXPECT_FALSE(std::filesystem::exists(LauncherFolder() / "calls"));
    EXPECT_TRUE(releases.Requests().empty());
}

TEST_F(GameStartTest, ANewlyInstalledPluginIsNamedInTheNextProfileOnly) {
    const std::string releasePath = "/repos/varnholm/REDODOruriz/releases/latest";
    const std::string pluginPath = "/assets/REDODOruriz-1.0.zip";
    const auto origin = releases.Origin();
    // Answers the release lookup with JSON whose asset URL points back to this server, then serves
    // that zip; anything else gets 404.
    releases.SetHandler([=](const testkit::ReceivedRequest& request) {
        if (request.target == releasePath) {
            return ScriptedResponse::Json(200, R"({"tag_name":"1.0","assets":[{"name":"REDODOruriz-1.0.zip",)"
                                               R"("browser_download_url":")" +
                                                   origin + pluginPath + R"("}]})");
        }
        if (request.target == pluginPath) {
            return ScriptedResponse::Text(
                200, testkit::MakeZipArchiveText({{"REDODOruriz.dll", "plugin", std::nullopt}}),
                "application/zip");
        }
        return ScriptedResponse::Text(404, "");
    });
    PlaceLauncher();
    // The plugin argument as the profile step receives it: the dll inside a folder named after the
    // plugin, below the launcher folder.
    const auto plugin = "--plugin=" + Utf8FromPath(LauncherFolder() / "REDODOruriz" / "REDODOruriz.dll");
    EXPECT_EQ(service.GetPluginDllPath(), LauncherFolder() / "REDODOruriz" / "REDODOruriz.dll");

    // Downloads and unpacks the plugin; the last line confirms the version taken from tag_name.
    service.UpdatePlugin(window);
    ASSERT_EQ(window.SentLines().back(), "REDODOruriz '1.0' erfolgreich abgelegt");
    // Right after the install, the built parameters end with the plugin argument instead of
    // --set-default.
    EXPECT_EQ(service.BuildVarnholmProfileParameters("Varnholm", "h", 1).back(), plugin);
    service.DoStartUO(window, true);
    // Waiting for both calls of the first start makes the second start's calls land at indexes 2
    // and 3.
    AwaitCalls(2); // the play step of the first start is not waited for
    service.DoStartUO(window, true);

    const auto calls = AwaitCalls(4);
    ASSERT_EQ(calls.size(), 4u);
    // Only the first profile after the install names the plugin. The second one, and the
    // parameters built afterwards, end with --set-default again.
    EXPECT_EQ(calls[0], ProfileCall("Varnholm", "live.varnholm.test", 2593) + plugin + "|");
    EXPECT_EQ(calls[2], ProfileCall("Varnholm", "live.varnholm.test", 2593));
    EXPECT_EQ(service.BuildVarnholmProfileParameters("Varnholm", "h", 1).back(), "--set-default");
}

} // namespace
} // namespace launcher::app
