// Which published archive the self-update picks, and how it reports a website it cannot use. Every case
// that decides on an update stops at the download, which the website refuses.

#include "UpdateTestSupport.h"
#include "common/Text.h"
#include "net/HttpClient.h"
#include "platform/System.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::update {
namespace {

using test::FakeWebsite;
using test::Installation;
using test::PublishedFile;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::ScriptedResponse;

// Every update run sends this line first, before anything is asked of the website.
const std::string kChecking = "Prüfe auf neue Launcher-Version";
// The decision line when no published archive fits this system, or when the highest one that fits
// has an empty or absent url.
const std::string kNotFound =
    "Launcher für das aktuelle Betriebssystem nicht gefunden! Bitte den Fehler melden.";

std::string UpdatingTo(const std::string& version) {
    return "Führe Update auf Version '" + version + "' durch...";
}

// The decision line when the picked version equals the running one; no download follows it.
std::string AlreadyAt(const std::string& version) {
    return "Launcher liegt bereits in der erwarteten Version '" + version + "' vor.";
}

// The names of the table with this system's word for "{this}" (in capitals for "{THIS}") and another
// system's for "{other}".
std::string ForThisSystem(std::string name) {
    // The test can only run where the platform has a release word; value() takes it from what
    // ReleasePlatformWord returns.
    const std::string word(platform::ReleasePlatformWord().value());
    // Any system other than linux is paired with "linux" as the other system, and linux with
    // "win".
    const std::string other = word == "linux" ? "win" : "linux";
    const std::vector<std::pair<std::string, std::string>> words{
        {"{this}", word}, {"{THIS}", UpperAscii(word)}, {"{other}", other}};
    for (const auto& [placeholder, replacement] : words) {
        if (const auto at = name.find(placeholder); at != std::string::npos) {
            name.replace(at, placeholder.size(), replacement);
        }
    }
    return name;
}

struct ChoiceCase {
    std::string name;
    std::string runningVersion;
    // A file's name or url may be std::nullopt, to test a published entry without it.
    std::vector<PublishedFile> files; // a url starting with "/" lies on the website; names: ForThisSystem
    std::string decision;             // the line after the check
    // The website path the update must request after the downloads list; when absent, no second
    // request is expected.
    std::optional<std::string> downloaded{};
};

class LauncherChoiceTest : public ::testing::TestWithParam<ChoiceCase> {
protected:
    // A fresh fake website for each case, so requested targets of one case never show up in
    // another.
    FakeWebsite website;
};

TEST_P(LauncherChoiceTest, PicksTheHighestVersionForThisSystem) {
    const auto& choice = GetParam();
    std::vector<PublishedFile> files = choice.files;
    // Names are rewritten before the website is set up, so the placeholders never reach the code
    // under test.
    for (auto& file : files) {
        if (file.name) {
            file.name = ForThisSystem(*file.name);
        }
        // Only urls starting with "/" become full urls on the fake website; empty and absent urls
        // stay as they are, so the cases can check how they are treated.
        if (file.url && file.url->starts_with("/")) {
            file.url = website.FileUrl(*file.url);
        }
    }
    website.SetDownloadsJson(test::DownloadsAnswer("sha256", files));
    Installation installation(website.Settings(choice.runningVersion));

    // One update run: the downloads list is fetched, an archive is chosen and, if one is, its
    // download is tried.
    installation.Update();

    const auto lines = installation.window.SentLines();
    // The fake website serves nothing at the archive's path, so every chosen download fails with
    // 404, and the fourth line quotes the full url of that request.
    if (choice.downloaded) {
        EXPECT_THAT(website.RequestedTargets(), ElementsAre(test::kDownloadsPath, *choice.downloaded));
        EXPECT_THAT(lines,
                    ElementsAre(kChecking, choice.decision, "Lade Update herunter...",
                                "Der Download des Updates ist fehlgeschlagen: 'Der Server antwortete auf "
                                "GET '" +
                                    website.FileUrl(*choice.downloaded) +
                                    "' mit dem Status 404 (Not Found)'"));
    } else {
        EXPECT_THAT(website.RequestedTargets(), ElementsAre(test::kDownloadsPath));
        EXPECT_THAT(lines, ElementsAre(kChecking, choice.decision));
    }
    // In every case the base directory stays empty: a failed download or no decision writes
    // nothing there.
    EXPECT_THAT(test::ReadTree(installation.Base()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Choices, LauncherChoiceTest,
    ::testing::Values(ChoiceCase{"VersionsCompareNumberByNumber",
                                 "1.0.0.0",
                                 {{"RODazuvavi-1.2.3.4-{this}-x64.zip", "/a"},
                                  {"RODazuvavi-1.10.0.0-{this}-x64.zip", "/b"}},
                                 UpdatingTo("1.10.0.0"),
                                 "/b"},
                      ChoiceCase{"NameInAnyLetterCase",
                                 "1.0.0.0",
                                 {{"rodazuvavi-2.0.0.0-{THIS}-X64.ZIP", "/a"}},
                                 UpdatingTo("2.0.0.0"),
                                 "/a"},
                      ChoiceCase{"FinalLineFeedOfTheName",
                                 "1.0.0.0",
                                 {{"RODazuvavi-2.0.0.0-{this}-x64.zip\n", "/a"}},
                                 UpdatingTo("2.0.0.0"),
                                 "/a"},
                      ChoiceCase{"NamesThatDoNotFitAreIgnored",
                                 "1.0.0.0",
                                 {{"RODazuvavi-9.0.0-{this}-x64.zip", "/three-parts"},
                                  {"RODazuvavi-9.0.0.0-{other}-x64.zip", "/windows"},
                                  {"RODazuvavi-9.0.0.0-osx-x64.zip", "/mac"},
                                  {"RODazuvavi-9.0.0.0-{this}-arm64.zip", "/arm"},
                                  {"downloads/RODazuvavi-9.0.0.0-{this}-x64.zip", "/path"},
                                  {"RODazuvavi-9.0.0.0-{this}-x64.zip.sha256", "/suffix"},
                                  {"RODazuvavi-9.0.0.0-{this}-x64.zip\n\n", "/two-line-feeds"},
                                  {"RODazuvavi-9.0.0.0-{this}-x64.tar.gz", "/tarball"},
                                  {"RODazuvavi-9.0.-1.0-{this}-x64.zip", "/negative"},
                                  {std::nullopt, "/nameless"},
                                  {"RODazuvavi-1.5.0.0-{this}-x64.zip", "/fits"}},
                                 UpdatingTo("1.5.0.0"),
                                 "/fits"},
                      ChoiceCase{"NumbersBeyondInt32AreSkipped",
                                 "1.0.0.0",
                                 {{"RODazuvavi-2147483648.0.0.0-{this}-x64.zip", "/too-large"},
                                  {"RODazuvavi-1.99999999999.0.0-{this}-x64.zip", "/far-too-large"},
                                  {"RODazuvavi-1.1.0.0-{this}-x64.zip", "/fits"}},
                                 UpdatingTo("1.1.0.0"),
                                 "/fits"},
                      ChoiceCase{"LargestInt32Fits",
                                 "1.0.0.0",
                                 {{"RODazuvavi-1.1.0.0-{this}-x64.zip", "/small"},
                                  {"RODazuvavi-2147483647.0.0.0-{this}-x64.zip", "/largest"}},
                                 UpdatingTo("2147483647.0.0.0"),
                                 "/largest"},
                      ChoiceCase{"EqualVersionsTheFirstListed",
                                 "1.0.0.0",
                                 {{"RODazuvavi-1.0.0.0-{this}-x64.zip", "/lower"},
                                  {"RODazuvavi-2.0.0.0-{this}-x64.zip", "/first"},
                                  {"RODazuvavi-02.0.0.0-{THIS}-x64.zip", "/second"}},
                                 UpdatingTo("2.0.0.0"),
                                 "/first"},
                      ChoiceCase{"LeadingZerosReadAsTheSameVersion",
                                 "1.2.3.4",
                                 {{"RODazuvavi-01.2.03.4-{this}-x64.zip", "/a"}},
                                 AlreadyAt("1.2.3.4")},
                      ChoiceCase{"RunningVersionComparedAsText",
                                 "1.2.3.04",
                                 {{"RODazuvavi-1.2.3.4-{this}-x64.zip", "/a"}},
                                 UpdatingTo("1.2.3.4"),
                                 "/a"},
                      ChoiceCase{"LowerWebsiteVersionIsInstalled",
                                 "5.0.0.0",
                                 {{"RODazuvavi-4.9.0.0-{this}-x64.zip", "/a"}},
                                 UpdatingTo("4.9.0.0"),
                                 "/a"},
                      ChoiceCase{"NoRunningVersion",
                                 "",
                                 {{"RODazuvavi-1.0.0.0-{this}-x64.zip", "/a"}},
                                 UpdatingTo("1.0.0.0"),
                                 "/a"},
                      ChoiceCase{"EmptyUrlAtTheTopIsNotReplacedByALowerOne",
                                 "1.0.0.0",
                                 {{"RODazuvavi-3.0.0.0-{this}-x64.zip", ""},
                                  {"RODazuvavi-2.0.0.0-{this}-x64.zip", "/lower"}},
                                 kNotFound},
                      ChoiceCase{"AbsentUrlAtTheTop",
                                 "1.0.0.0",
                                 {{"RODazuvavi-3.0.0.0-{this}-x64.zip", std::nullopt},
                                  {"RODazuvavi-2.0.0.0-{this}-x64.zip", "/lower"}},
                                 kNotFound},
                      ChoiceCase{"OnlyOtherSystems",
                                 "1.0.0.0",
                                 {{"RODazuvavi-3.0.0.0-{other}-x64.zip", "/win"}},
                                 kNotFound},
                      ChoiceCase{"NoFiles", "1.0.0.0", {}, kNotFound}),
    [](const auto& info) { return info.param.name; });

struct AnswerCase {
    std::string name;
    ScriptedResponse response;
    // When failure is true, the sent line must start with this text and end with "'"; when false,
    // it must equal it.
    std::string line; // its start when failure is true
    // False marks answers that are read as an empty list rather than as an error.
    bool failure = true;
};

class DownloadsAnswerTest : public ::testing::TestWithParam<AnswerCase> {
protected:
    FakeWebsite website;
};

// Each case sets the website's answer to the downloads request and checks the one line sent after
// the check line.
TEST_P(DownloadsAnswerTest, ReportsAnAnswerItCannotUse) {
    website.SetDownloads(GetParam().response);
    Installation installation(website.Settings("1.0.0.0"));

    installation.Update();

    if (GetParam().failure) {
        EXPECT_THAT(installation.window.SentLines(),
                    ElementsAre(kChecking, AllOf(StartsWith(GetParam().line), EndsWith("'"))));
    } else {
        // Here the answer was usable but listed nothing, so the line is the whole kNotFound text.
        EXPECT_THAT(installation.window.SentLines(), ElementsAre(kChecking, GetParam().line));
    }
}

// The error's own text follows this opening quote, and the closing quote ends the line.
const std::string kRefused = "Die Launcher-Downloads konnten nicht abgefragt werden: '";

// A null answer and a null Files list both mean "no files" (kNotFound), while wrong types, bad
// JSON, an error status or a dropped connection are reported with kRefused.
INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadsAnswerTest,
    ::testing::Values(
        AnswerCase{"NotFound", ScriptedResponse::Text(404, "weg"),
                   kRefused + "Der Server antwortete auf GET "},
        AnswerCase{"NotJson", ScriptedResponse::Text(200, "<html>Wartung</html>", "text/html"),
                   kRefused + "Kein gültiges JSON"},
        AnswerCase{"FilesNotAList", ScriptedResponse::Json(200, R"({"Files": "RODazuvavi.zip"})"),
                   kRefused + "Erwartet war eine Liste"},
        AnswerCase{"SizeQuoted", ScriptedResponse::Json(200, R"({"Files": [{"Name": "x", "Size": "12"}]})"),
                   kRefused + "Erwartet war eine ganze Zahl"},
        AnswerCase{"FileNull", ScriptedResponse::Json(200, R"({"Files": [null]})"),
                   kRefused + "Erwartet war ein Objekt"},
        AnswerCase{"ConnectionDropped", ScriptedResponse::CloseWithoutAnswer(), kRefused},
        AnswerCase{"AnswerNull", ScriptedResponse::Json(200, "null"), kNotFound, false},
        AnswerCase{"FilesNull", ScriptedResponse::Json(200, R"({"Algorithm": "sha256", "Files": null})"),
                   kNotFound, false}),
    [](const auto& info) { return info.param.name; });

// A 500 answer is reported with the full request url and the status text in parentheses.
TEST(DownloadsRequestTest, ServerErrorLineNamesTheStatus) {
    FakeWebsite website;
    website.SetDownloads(ScriptedResponse::Json(500, "{}"));
    Installation installation(website.Settings("1.0.0.0"));

    installation.Update();

    // The url is the website origin plus /api/launcher-downloads; the whole line ends with the
    // closing quote.
    EXPECT_THAT(
        installation.window.SentLines(),
        ElementsAre(kChecking, kRefused + "Der Server antwortete auf GET '" + website.Origin() +
                                   "/api/launcher-downloads' mit dem Status 500 (Internal Server Error)'"));
}

using testkit::ClosedPort;

// No one listens on the port, so the request fails to connect, and the line only needs to start
// with kRefused and name the full address it tried.
TEST(DownloadsRequestTest, NoConnectionIsReportedAsALine) {
    BuildSettings settings;
    settings.version = "1.0.0.0";
    settings.websiteBaseAddress = "https://127.0.0.1:" + std::to_string(ClosedPort());
    // The CA bundle of the test HTTPS server is set as in the other installations; here no server
    // answers on that port.
    settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
    Installation installation(settings);

    installation.Update();

    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre(kChecking, AllOf(StartsWith(kRefused), HasSubstr(settings.websiteBaseAddress +
                                                                             "/api/launcher-downloads"))));
}

// Two update runs with self-update switched off: each sends only the switched-off line and asks
// the website nothing.
TEST(SelfUpdateSwitchTest, SwitchedOffItOnlySaysSoAndAsksNothing) {
    FakeWebsite website;
    Installation installation(website.Settings("1.0.0.0"));
    // Self-update is on for a new installation, so the switch below is what turns it off.
    ASSERT_TRUE(installation.Service().SelfUpdateEnabled());

    installation.Service().DisableSelfUpdate();
    installation.Update();
    installation.Update();

    EXPECT_FALSE(installation.Service().SelfUpdateEnabled());
    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre("Selbst-Update des Launchers wurde deaktiviert",
                            "Selbst-Update des Launchers wurde deaktiviert"));
    EXPECT_THAT(website.RequestedTargets(), IsEmpty());
}

// A stop already requested ends the check by throwing HttpCancelledError, with no line after the
// check line.
TEST(SelfUpdateStopTest, AStoppedLauncherEndsTheCheckWithoutALine) {
    FakeWebsite website;
    website.SetDownloadsJson(test::DownloadsAnswer("sha256", {}));
    testkit::TempFolder folder;
    process::ProcessService processes(nullptr);
    std::stop_source stop;
    // The service is built directly so the test can hand it the stop token whose source it
    // controls.
    SelfUpdateService service(website.Settings("1.0.0.0"), processes, stop.get_token());
    testkit::FakeWindow window;
    // The stop is requested before the call, so the very first request of the check is cancelled.
    stop.request_stop();

    EXPECT_THROW(service.UpdateLauncher(window, folder.Path()), net::HttpCancelledError);
    EXPECT_THAT(window.SentLines(), ElementsAre(kChecking));
}

} // namespace
} // namespace launcher::update
