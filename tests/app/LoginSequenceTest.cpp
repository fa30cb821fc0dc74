// The LOGIN sequence (self-update check, sign-in, client files, plugin), the forum news of READY and the
// sign-out at closing, against one HTTPS test server that plays the cloud with its provider, the website
// and the plugin's release service (told apart by path). The test plays the player's browser.

#include "app/LauncherService.h"
#include "app/LauncherSession.h"
#include "cloud/CloudTestSupport.h"
#include "common/Text.h"
#include "platform/PathText.h"
#include "platform/System.h"
#include "process/ChildPrograms.h"
#include "sync/DownloadProgress.h"
#include "sync/VerifiedFileIndex.h"
#include "testkit/Digests.h"
#include "testkit/FakeWindow.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipWriter.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>

namespace launcher::app {
namespace {

using namespace std::chrono_literals;
using cloud::test::AuthorizationRequestSeen;
using platform::PathFromUtf8;
using platform::Utf8FromPath;
using process::testsupport::BecomesTrueInTime;
using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testkit::ScriptedResponse;

// Id of the space that the drives listing names as the client's; every client path below is built
// from it.
const std::string kSpaceId = "space-1";
const std::string kFolderPath = "/dav/spaces/" + kSpaceId + "/Varnholm";
const std::string kFilePath = kFolderPath + "/art.mul";
const std::string kFileContent = "Grafiken von Varnholm, Stand Frühjahr";
// Path of the website's list of launcher archives, which only the self-update check asks for.
const std::string kDownloadsPath = "/api/launcher-downloads";
// The owner in this path matches settings.releaseOwner from WorldSettings.
const std::string kReleasePath = "/repos/varnholm/REDODOruriz/releases/latest";
const std::string kPluginArchivePath = "/releases/download/v1.0.0/REDODOruriz-v1.0.0.zip";
const std::string kForumPath = "/forum/api/view/1";
// The played browser sends this to the launcher's callback; the first test checks that it never
// reaches the page or the log.
const std::string kAuthorizationCode = "Einmalcode-93c1";
const std::string kForumHtml = "<p>Neu: <b>Boote</b></p>";

const std::string kSelfUpdateOffLine = "Selbst-Update des Launchers wurde deaktiviert";
const std::string kLoginFlowLine = "Starte Login Flow";
const std::string kSynchronisationLine = "Frage Daten bei der Cloud an";
const std::string kDownloadLinePrefix = "Datei nicht vorhanden, lade herunter: ";
const std::string kPluginDoneLine = "REDODOruriz 'v1.0.0' erfolgreich abgelegt";

using testkit::Sha1Hex;

// The multistatus answer for the client folder holding one file.
ScriptedResponse ClientFolderListing() {
    // Builds one WebDAV response element with status 200 for a path and its properties.
    const auto entry = [](const std::string& href, const std::string& props) {
        return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props +
               "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    };
    // The listing names the folder itself as a collection and one file whose SHA1 is that of
    // kFileContent, so a download of the scripted file passes the check.
    const std::string body =
        R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">)" +
        entry(kFolderPath + "/",
              "<oc:name>Varnholm</oc:name><d:resourcetype><d:collection/></d:resourcetype>") +
        entry(kFilePath, "<oc:name>art.mul</oc:name><d:resourcetype/><oc:checksums><oc:checksum>SHA1:" +
                             Sha1Hex(kFileContent) + " MD5:00</oc:checksum></oc:checksums>") +
        "</d:multistatus>";
    // Status 207 is the multistatus answer of a WebDAV listing.
    return ScriptedResponse::Text(207, body, "application/xml; charset=utf-8");
}

// The website's list of launcher archives naming only the archive of this launcher's version.
nlohmann::json LauncherDownloadsOfTheRunningVersion(const std::string& origin) {
    const auto name =
        "RODazuvavi-1.0.0.0-" + std::string(platform::ReleasePlatformWord().value()) + "-x64.zip";
    // A list with a single file, so the check has one archive to compare with the running version.
    return {{"Algorithm", "SHA256"},
            {"Files",
             {{{"Name", name},
               {"Size", 1},
               {"Checksum", std::string(64, '0')},
               {"Url", origin + "/downloads/launcher/" + name}}}}};
}

// The forum's answer with its newest update post.
ScriptedResponse ForumWithOneUpdatePost() {
    // One post in a JSON array; the READY test expects its html_body to be the forum news sent to
    // the page.
    return ScriptedResponse::Json(200, nlohmann::json::array({{{"mess_id", 17},
                                                               {"titel", "Patch 4.2"},
                                                               {"subtitel", "Update"},
                                                               {"sender", "Alrik"},
                                                               {"slug", "patch-4-2"},
                                                               {"written_at", "2024-05-01 10:00:00"},
                                                               {"foren_id", 1},
                                                               {"body", "Neu: Boote"},
                                                               {"html_body", kForumHtml}}})
                                           .dump());
}

// Where the service keeps the client file of the scripted cloud.
std::string ClientFileOf(LauncherService& service) {
    // The client folder comes from the loaded configuration, so this path follows any config.json
    // that a test writes and loads.
    return (std::filesystem::path(service.Configuration().getUOPath()) / "art.mul").string();
}

PhotinoMessage Message(PhotinoMessageType type) {
    // A message with only its type; the three optional fields stay empty.
    return PhotinoMessage{type, std::nullopt, std::nullopt, std::nullopt};
}

// The player's browser: signs in at once, or, once held, only notes what it was asked to open so that
// the test answers when it wants to.
class PlayedBrowser {
public:
    // Records the request and wakes the waiters under the lock, then signs in outside it unless
    // held, so a sign-in that waits on the launcher never holds the mutex that Opened waits on.
    void Open(const std::string& url) {
        const auto seen = AuthorizationRequestSeen::FromUrl(url);
        {
            const std::scoped_lock lock(mutex_);
            opened_.push_back(seen);
            opened_changed_.notify_all();
            if (held_) {
                return;
            }
        }
        SignIn(seen);
    }

    // Once held, every later Open only records; the test then calls SignIn itself with what Opened
    // returns.
    void Hold() {
        const std::scoped_lock lock(mutex_);
        held_ = true;
    }

    // The index-th request the launcher opened (counted from 0), once it has been opened.
    std::optional<AuthorizationRequestSeen> Opened(std::size_t index) const {
        // Waits at most kChildPatience for the index-th open and returns nullopt on timeout
        // instead of blocking the test.
        std::unique_lock lock(mutex_);
        if (!opened_changed_.wait_for(lock, process::testsupport::kChildPatience,
                                      [&] { return opened_.size() > index; })) {
            return std::nullopt;
        }
        return opened_[index];
    }

    static void SignIn(const AuthorizationRequestSeen& seen) {
        // Calls the launcher's local callback on the port of the authorization request and echoes
        // its state, so the launcher takes the code.
        cloud::test::BrowserGet(seen.port,
                                "/oidc/callback?state=" + seen.state + "&code=" + kAuthorizationCode);
    }

private:
    mutable std::mutex mutex_;
    // Mutable so that the const Opened can lock and wait.
    mutable std::condition_variable opened_changed_;
    std::vector<AuthorizationRequestSeen> opened_;
    bool held_ = false;
};

// A website whose answers the test can hold back and let go.
class HeldWebsite {
public:
    // The JSON answer is fixed once; server_ is declared last, so it is built after every member
    // its handler reads.
    explicit HeldWebsite(nlohmann::json answer)
        : answer_(ScriptedResponse::Json(200, answer.dump())),
          server_([this](const testkit::ReceivedRequest&) { return Answer(); }) {}
    // Members are destroyed after this body, so server_ is still alive here; a handler waiting in
    // Answer would otherwise never return.
    ~HeldWebsite() { LetGo(); } // before the server joins its threads

    HeldWebsite(const HeldWebsite&) = delete;
    HeldWebsite& operator=(const HeldWebsite&) = delete;

    std::string Origin() const { return server_.Origin(); }
    bool WaitForRequests(std::size_t count) const {
        return server_.WaitForRequests(count, process::testsupport::kChildPatience);
    }
    void Hold() {
        const std::scoped_lock lock(mutex_);
        held_ = true;
    }
    void LetGo() {
        const std::scoped_lock lock(mutex_);
        held_ = false;
        released_.notify_all();
    }

private:
    // Runs on a server thread, blocks while held_ is true, and returns the same answer to every
    // request.
    ScriptedResponse Answer() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !held_; });
        return answer_;
    }

    ScriptedResponse answer_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    testkit::HttpsTestServer server_;
};

// A LOGIN (or any page message) on a thread of the test, so that the test can look on while it runs.
// A message still running at the end is ended by the launcher's stop.
class MessageInTheBackground {
public:
    // The lambda captures service and window by reference, so both must outlive this object;
    // std::launch::async starts the message on its own thread at once.
    MessageInTheBackground(LauncherService& service, testkit::FakeWindow& window, PhotinoMessageType type)
        : service_(service), done_(std::async(std::launch::async, [&service, &window, type] {
              service.HandleUiMessage(window, Message(type));
          })) {}
    // A message still running is stopped through RequestStop and awaited, so its thread never
    // outlives the service; a future already consumed by Failure is no longer valid and is
    // skipped.
    ~MessageInTheBackground() {
        if (done_.valid() && !Returned()) {
            service_.RequestStop();
            done_.wait();
        }
    }
    MessageInTheBackground(const MessageInTheBackground&) = delete;
    MessageInTheBackground& operator=(const MessageInTheBackground&) = delete;

    // Polls with a zero wait, so it never blocks.
    bool Returned() const { return done_.wait_for(0s) == std::future_status::ready; }
    bool ReturnsInTime() const {
        return done_.wait_for(process::testsupport::kChildPatience) == std::future_status::ready;
    }
    // How the message ended: nothing when it returned, else what it threw.
    std::exception_ptr Failure() {
        // get() may be called only once; afterwards the future is invalid and the destructor
        // leaves it alone.
        try {
            done_.get();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

private:
    LauncherService& service_;
    std::future<void> done_;
};

class LoginSequenceTest : public testing::Test {
protected:
    LoginSequenceTest() {
        // The drives listing names a home drive and the client space under the project/client
        // alias.
        world->SetJson("/graph/v1.0/me/drives",
                       {{"value",
                         {{{"id", "home"}, {"name", "Home"}},
                          {{"id", kSpaceId}, {"name", "+client"}, {"driveAlias", "project/client"}}}}});
        world->SetRoute(kFolderPath, ClientFolderListing());
        world->SetRoute(kFilePath, ScriptedResponse::Text(200, kFileContent, "application/octet-stream"));
        // All routes are keyed by path on one server, so cloud, website and release service share
        // world->Origin().
        world->SetJson(kDownloadsPath, LauncherDownloadsOfTheRunningVersion(world->Origin()));
        world->SetJson(kReleasePath, {{"tag_name", "v1.0.0"},
                                      {"assets",
                                       {{{"name", "REDODOruriz-v1.0.0.zip"},
                                         {"browser_download_url", world->Origin() + kPluginArchivePath}}}}});
        // The plugin archive is a zip built in memory with one DLL whose content names its
        // version, which is later read back through GetPluginDllPath.
        world->SetRoute(
            kPluginArchivePath,
            ScriptedResponse::Text(
                200, testkit::MakeZipArchiveText({{"REDODOruriz.dll", "REDODOruriz v1.0.0", std::nullopt}}),
                "application/zip"));
        world->SetRoute(kForumPath, ForumWithOneUpdatePost());
    }

    // Starts from the fake cloud's settings and points only the website at websiteOrigin, so a
    // test can put a HeldWebsite in front of the self-update check while releases stay on the
    // world.
    BuildSettings WorldSettings(const std::string& websiteOrigin) const {
        auto settings = world->Settings();
        settings.version = "1.0.0.0";
        settings.websiteBaseAddress = websiteOrigin;
        settings.releaseApiOrigin = world->Origin();
        settings.releaseOwner = "varnholm";
        return settings;
    }
    // Routes the launcher's browser call to the played browser, which answers through the
    // launcher's local callback.
    cloud::LoginOptions BrowserOptions() {
        return cloud::LoginOptions{.openBrowser = [this](const std::string& url) { browser.Open(url); }};
    }

    // Runs the message on the test's thread and returns only when the whole LOGIN has ended.
    void Login() { service.HandleUiMessage(window, Message(PhotinoMessageType::LOGIN)); }
    std::string ClientFile() { return ClientFileOf(service); }
    std::vector<std::string> LinesStartingWith(const std::string& start) const {
        std::vector<std::string> found;
        std::ranges::copy_if(window.SentLines(), std::back_inserter(found),
                             [&](const std::string& line) { return line.starts_with(start); });
        return found;
    }
    // True once the world has received at least one request to path.
    bool Requested(const std::string& path) const { return !world->RequestsTo(path).empty(); }

    // The whole scripted world; a test that must end a request the world holds destroys it.
    std::unique_ptr<cloud::test::FakeCloud> world = std::make_unique<cloud::test::FakeCloud>();
    PlayedBrowser browser;
    testkit::TempFolder base;
    testkit::FakeWindow window;
    // Declared after world, browser, base and window, which its initialiser and BrowserOptions
    // use; members are built in declaration order.
    LauncherService service{base.Path(), WorldSettings(world->Origin()), BrowserOptions()};
};

TEST_F(LoginSequenceTest, WithoutSelfUpdateSignsInSynchronisesAndUpdatesThePluginInThisOrder) {
    service.SelfUpdate().DisableSelfUpdate();

    Login();

    const auto file = ClientFile();
    // The exact order is the self-update notice, the sign-in lines, the file run with one
    // download, and then the plugin check and its download.
    EXPECT_THAT(window.SentLines(),
                ElementsAre(kSelfUpdateOffLine, kLoginFlowLine, "Warte darauf, dass sich eingeloggt wurde...",
                            StartsWith("Rufe den Browser mit folgender URL auf:\n"),
                            "Login erfolgreich als 'Alrik'", kSynchronisationLine, kDownloadLinePrefix + file,
                            "Datei heruntergeladen: " + file, "Dateiabgleich abgeschlossen",
                            "Prüfe auf neue Version des REDODOruriz...",
                            "Lade REDODOruriz 'v1.0.0' herunter...", kPluginDoneLine));
    // With self-update off, the downloads list is never asked for.
    EXPECT_FALSE(Requested(kDownloadsPath));
    EXPECT_EQ(testkit::ReadWholeFile(file), kFileContent);
    EXPECT_EQ(testkit::ReadWholeFile(service.GetPluginDllPath()), "REDODOruriz v1.0.0");
    // Busy reports the flag that a LOGIN holds, and it is free again once the LOGIN has returned.
    EXPECT_FALSE(service.Busy());

    // The token and the code stay out of the page and the log.
    service.Dispose();
    // Disposing above finishes log.txt, so both the page's texts and the log are searched for each
    // secret.
    for (const std::string& secret : {std::string(cloud::test::kAccessToken), kAuthorizationCode}) {
        EXPECT_THAT(window.SentTexts(), Not(Contains(HasSubstr(secret))));
        EXPECT_THAT(base.ReadFile("log.txt"), Not(HasSubstr(secret)));
    }
}

// A disk fault can change a client file's bytes and leave its times as they were; played here by an index
// of verified files that vouches for the cloud's checksum of a damaged file. A LOGIN takes the index's
// word; "Dateien prüfen" reads every file, finds the damage and writes the index anew.
TEST_F(LoginSequenceTest, DateienPruefenReadsEveryFileWhereTheLoginTrustsTheIndex) {
    service.SelfUpdate().DisableSelfUpdate();
    Login();
    const std::filesystem::path file = ClientFile();
    ASSERT_EQ(testkit::ReadWholeFile(file), kFileContent);
    // The index file lies in the launcher's base folder, under the name that sync gives it.
    const auto indexFile = base.Path() / std::string(sync::kVerifiedFileIndexName);
    ASSERT_TRUE(std::filesystem::exists(indexFile)) << "the LOGIN keeps its index beside config.json";

    // Overwriting changes the bytes and the times; the index written next records these new times
    // with the good checksum, so a LOGIN judges the file unchanged.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "beschädigt";
    std::error_code error;
    const auto damaged = platform::InformationOf(file, error);
    ASSERT_TRUE(damaged) << error.message();
    sync::VerifiedFileIndex vouching(service.Configuration().getUOPath());
    // The recorded time is put later than the file's modification time, so the entry reads as
    // taken after the last change.
    vouching.Record("art.mul", sync::VerifiedFile{.file = *damaged,
                                                  .sha1 = Sha1Hex(kFileContent),
                                                  .recorded = damaged->modified + 10'000'000'000});
    vouching.Save(indexFile, false);

    window.ClearSent();
    Login();
    EXPECT_THAT(window.SentLines(), Contains("Dateiabgleich abgeschlossen"));
    // No line that starts with "Datei " means no file was judged different or downloaded, so the
    // damaged bytes stay.
    EXPECT_THAT(LinesStartingWith("Datei "), IsEmpty());
    EXPECT_EQ(testkit::ReadWholeFile(file), "beschädigt");

    window.ClearSent();
    // CHECKFILES goes through the LOGIN flow, as its login line shows, and here finds the damage.
    service.HandleUiMessage(window, Message(PhotinoMessageType::CHECKFILES));
    EXPECT_THAT(window.SentLines(), Contains(kLoginFlowLine));
    // The prefix "Datei" without a space also catches the closing line of the file run.
    EXPECT_THAT(LinesStartingWith("Datei"),
                ElementsAre("Datei ist unterschiedlich, lade herunter: " + file.string(),
                            "Datei heruntergeladen: " + file.string(), "Dateiabgleich abgeschlossen"));
    EXPECT_EQ(testkit::ReadWholeFile(file), kFileContent);
    EXPECT_FALSE(service.Busy());
    sync::VerifiedFileIndex written(service.Configuration().getUOPath());
    written.Load(indexFile);
    EXPECT_EQ(written.LoadedCount(), 1u);
    const auto repaired = platform::InformationOf(file, error);
    ASSERT_TRUE(repaired);
    // The rewritten index holds one entry, yet TrustedSha1 gives nothing for the repaired file's
    // information.
    EXPECT_EQ(written.TrustedSha1("art.mul", *repaired), std::nullopt) << "written anew: just downloaded";
}

TEST_F(LoginSequenceTest, TheSelfUpdateCheckTellsItsOutcomeAndTheLoginGoesOn) {
    const std::string refusalStart = "Die Launcher-Downloads konnten nicht abgefragt werden: '";
    struct Case {
        const char* name;
        ScriptedResponse website;
        testing::Matcher<std::string> line;
    };
    // Each case swaps the website's answer on the world's route; the second line carries the
    // outcome, a refused answer names the full URL and status, and every case still goes on to
    // sign in and finish the file run.
    const std::vector<Case> cases = {
        {"this version is the newest",
         ScriptedResponse::Json(200, LauncherDownloadsOfTheRunningVersion(world->Origin()).dump()),
         "Launcher liegt bereits in der erwarteten Version '1.0.0.0' vor."},
        {"the website fails", ScriptedResponse::Text(500, "kaputt"),
         AllOf(StartsWith(refusalStart), HasSubstr(world->Origin() + kDownloadsPath), HasSubstr("500"))},
        {"the website hangs up", ScriptedResponse::CloseWithoutAnswer(), StartsWith(refusalStart)},
        {"the website answers no list", ScriptedResponse::Text(200, "<html>Wartung</html>", "text/html"),
         StartsWith(refusalStart)},
    };
    for (const auto& [name, website, line] : cases) {
        SCOPED_TRACE(name);
        // Routes are replaced in place, so every case runs against the same service and folders.
        world->SetRoute(kDownloadsPath, website);
        window.ClearSent();

        Login();

        const auto lines = window.SentLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Prüfe auf neue Launcher-Version");
        EXPECT_THAT(lines[1], line);
        EXPECT_EQ(lines[2], kLoginFlowLine);
        EXPECT_THAT(lines, Contains("Login erfolgreich als 'Alrik'"));
        EXPECT_THAT(lines, Contains("Dateiabgleich abgeschlossen"));
        EXPECT_FALSE(service.Busy());
    }
}

// Where a LOGIN is held while a second one arrives.
struct HeldStep {
    std::string name;
    std::string path; // answered with a stall
    bool selfUpdate;
};

// Gives gtest the case's name when it prints a parameter.
void PrintTo(const HeldStep& step, std::ostream* out) {
    *out << step.name;
}

class SecondLoginTest : public LoginSequenceTest, public testing::WithParamInterface<HeldStep> {};

TEST_P(SecondLoginTest, IsDroppedWithoutALineWhileTheFirstHoldsTheFlag) {
    // Only the self-update step needs the check on; the other steps switch it off so the LOGIN
    // goes straight to sign-in.
    if (!GetParam().selfUpdate) {
        service.SelfUpdate().DisableSelfUpdate();
    }
    world->SetRoute(GetParam().path, ScriptedResponse::Stall());
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    window.RaiseWebMessage(R"({"MessageType":"LOGIN"})");
    // Once the stalled path has been asked for, the first LOGIN is held at that step with the flag
    // taken.
    ASSERT_TRUE(BecomesTrueInTime([&] { return Requested(GetParam().path); }));
    ASSERT_TRUE(service.Busy());
    const auto linesOfTheFirst = window.SentLines();

    // "Dateien prüfen" is a LOGIN too, and refused alike.
    for (const auto kind : {PhotinoMessageType::LOGIN, PhotinoMessageType::CHECKFILES}) {
        SCOPED_TRACE(protocol::MessageTypeName(kind));
        // Each second message runs on its own thread so the test can bound its wait; it must
        // return without throwing and without sending a line.
        MessageInTheBackground second(service, window, kind);
        ASSERT_TRUE(second.ReturnsInTime()) << "the second LOGIN waits for the first";
        EXPECT_EQ(second.Failure(), nullptr);
        EXPECT_EQ(window.SentLines(), linesOfTheFirst);
        EXPECT_TRUE(service.Busy());
    }

    // The window closes: the stop ends the held request, the first LOGIN ends quietly and frees the flag.
    EXPECT_EQ(session.FinishAfterClose(process::testsupport::kChildPatience),
              LauncherSession::CloseOutcome::Clean);
    EXPECT_FALSE(service.Busy());
    EXPECT_EQ(window.SentLines(), linesOfTheFirst);
    EXPECT_THAT(window.MessageBoxes(), IsEmpty());
}

// The four held steps are the self-update check, the folder listing, the file download and the
// plugin release; the last three run with self-update off.
const auto kHeldSteps = testing::Values(HeldStep{"self_update_check", kDownloadsPath, true},
                                        HeldStep{"listing_of_the_client_folder", kFolderPath, false},
                                        HeldStep{"download_of_a_client_file", kFilePath, false},
                                        HeldStep{"plugin_release", kReleasePath, false});

INSTANTIATE_TEST_SUITE_P(LoginSequence, SecondLoginTest, kHeldSteps,
                         [](const auto& info) { return info.param.name; });

class StartDuringLoginTest : public LoginSequenceTest, public testing::WithParamInterface<HeldStep> {};

TEST_P(StartDuringLoginTest, AsksThePlayerToWaitAndStartsNothing) {
    if (!GetParam().selfUpdate) {
        service.SelfUpdate().DisableSelfUpdate();
    }
    world->SetRoute(GetParam().path, ScriptedResponse::Stall());
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    window.RaiseWebMessage(R"({"MessageType":"LOGIN"})");
    ASSERT_TRUE(BecomesTrueInTime([&] { return Requested(GetParam().path); }));
    ASSERT_TRUE(service.Busy());
    const auto linesOfTheLogin = window.SentLines();

    // Two START messages, for servers 1 and 2, are each answered with the wait line and start
    // nothing.
    for (const std::int32_t server : {1, 2}) {
        service.HandleUiMessage(
            window, PhotinoMessage{PhotinoMessageType::START, server, std::nullopt, std::nullopt});
    }

    auto expected = linesOfTheLogin;
    // Two wait lines, one for each START, follow the lines of the held LOGIN.
    expected.insert(expected.end(), 2, "Bitte warte, bis der Dateiabgleich abgeschlossen ist");
    EXPECT_EQ(window.SentLines(), expected);
    // A refused START leaves the window open.
    EXPECT_EQ(window.CloseCount(), 0);
    EXPECT_EQ(session.FinishAfterClose(process::testsupport::kChildPatience),
              LauncherSession::CloseOutcome::Clean);
}

INSTANTIATE_TEST_SUITE_P(LoginSequence, StartDuringLoginTest, kHeldSteps,
                         [](const auto& info) { return info.param.name; });

TEST_F(LoginSequenceTest, ALoginDuringAnotherSignInNeverStartsASecondSynchronisationAtOnce) {
    // The first LOGIN waits for the player in the browser while the flag is free; a second LOGIN takes the
    // flag for its self-update check, which the website holds. Meanwhile the first finishes its sign-in
    // and starts the file run, whose download the cloud holds.
    HeldWebsite website(LauncherDownloadsOfTheRunningVersion(world->Origin()));
    // A second service in its own folder, built around the held website; the fixture's service is
    // not used here.
    testkit::TempFolder racingBase;
    LauncherService racing{racingBase.Path(), WorldSettings(website.Origin()), BrowserOptions()};
    // The client file's download stalls, so the first file run to reach it stays inside it.
    world->SetRoute(kFilePath, ScriptedResponse::Stall());
    // The browser only records, so the first LOGIN waits at sign-in while the flag is free.
    browser.Hold();

    // This LOGIN's self-update check runs before website.Hold, so the website answers it.
    MessageInTheBackground first(racing, window, PhotinoMessageType::LOGIN);
    const auto firstSignIn = browser.Opened(0);
    ASSERT_TRUE(firstSignIn);

    // Held before the second LOGIN starts, so that LOGIN's check blocks at the website.
    website.Hold();
    MessageInTheBackground second(racing, window, PhotinoMessageType::LOGIN);
    // Two requests: the first LOGIN's answered check and the second's held one.
    ASSERT_TRUE(website.WaitForRequests(2));

    // Signing in the first LOGIN lets it go on to its file run, where the download stalls.
    PlayedBrowser::SignIn(*firstSignIn);
    // Waits for the first download line, or for the first LOGIN to have ended.
    ASSERT_TRUE(BecomesTrueInTime(
        [&] { return !LinesStartingWith(kDownloadLinePrefix).empty() || first.Returned(); }));

    // The second LOGIN's check ends; it signs in again and goes on as far as the flag lets it.
    website.LetGo();
    // Letting the website go sends the second LOGIN to its own sign-in, which is the browser's
    // second open.
    const auto secondSignIn = browser.Opened(1);
    ASSERT_TRUE(secondSignIn);
    PlayedBrowser::SignIn(*secondSignIn);
    // Sign-in lines are counted in send order, and only a download line sent after the second one
    // ends the wait.
    ASSERT_TRUE(BecomesTrueInTime([&] {
        int signIns = 0;
        for (const auto& line : window.SentLines()) {
            if (line == "Login erfolgreich als 'Alrik'") {
                ++signIns;
            } else if (signIns == 2 && line.starts_with(kDownloadLinePrefix)) {
                return true;
            }
        }
        return false;
    })) << testing::PrintToString(window.SentLines());

    // Across both LOGINs only one download line may name the shared client file.
    EXPECT_THAT(LinesStartingWith(kDownloadLinePrefix),
                ElementsAre(kDownloadLinePrefix + ClientFileOf(racing)))
        << "two file runs at once into the same folder";
    // The flag is still held while a file run is stalled.
    EXPECT_TRUE(racing.Busy());
}

// A sign-in that fails in one of its steps.
struct FailedSignIn {
    std::string name;
    // Paths with the scripted answers that replace the world's routes before the LOGIN.
    std::vector<std::pair<std::string, ScriptedResponse>> routes;
    testing::Matcher<std::string> line;
};

void PrintTo(const FailedSignIn& failure, std::ostream* out) {
    *out << failure.name;
}

class FailedSignInTest : public LoginSequenceTest, public testing::WithParamInterface<FailedSignIn> {};

TEST_P(FailedSignInTest, LeavesTheFlagFreeAndSynchronisesNothing) {
    service.SelfUpdate().DisableSelfUpdate();
    for (const auto& [path, answer] : GetParam().routes) {
        world->SetRoute(path, answer);
    }

    Login();

    EXPECT_THAT(window.SentLines(), Contains(GetParam().line));
    // Without the synchronisation line, the LOGIN stopped before its file run.
    EXPECT_THAT(window.SentLines(), Not(Contains(kSynchronisationLine)));
    EXPECT_FALSE(service.Busy());
    // A failed sign-in keeps no user name.
    EXPECT_EQ(service.Cloud().UserName(), std::nullopt);
    // None of the requests that follow a sign-in reached the world.
    for (const auto& path : {std::string("/graph/v1.0/me/drives"), kFolderPath, kReleasePath}) {
        EXPECT_FALSE(Requested(path)) << path;
    }

    // The flag is free: the next LOGIN gets to the sign-in again.
    window.ClearSent();
    Login();
    const auto lines = window.SentLines();
    ASSERT_GE(lines.size(), 2u);
    // The next LOGIN starts with the same two lines, which shows that the failed sign-in left the
    // flag free.
    EXPECT_EQ(lines[0], kSelfUpdateOffLine);
    EXPECT_EQ(lines[1], kLoginFlowLine);
}

// Four failures: a token error whose code and description are both quoted, a failing discovery, a
// provider that hangs up, and a token answer whose ID token has empty claims while userinfo is
// empty, so no user name exists.
INSTANTIATE_TEST_SUITE_P(
    LoginSequence, FailedSignInTest,
    testing::Values(
        FailedSignIn{
            "token_endpoint_refuses",
            {{"/idp/token", ScriptedResponse::Json(
                                400, R"({"error":"invalid_grant","error_description":"Code abgelaufen"})")}},
            "Der Anmeldedienst hat keinen Access Token ausgestellt: 'invalid_grant' - 'Code abgelaufen'"},
        FailedSignIn{"discovery_fails",
                     {{"/.well-known/webfinger", ScriptedResponse::Text(500, "")}},
                     StartsWith("Fehler bei der Kontaktaufnahme zu Nextcloud: GET '")},
        FailedSignIn{"provider_hangs_up",
                     {{"/idp/.well-known/openid-configuration", ScriptedResponse::CloseWithoutAnswer()}},
                     StartsWith("Fehler beim Login: '")},
        FailedSignIn{
            "provider_names_nobody",
            {{"/idp/token",
              ScriptedResponse::Json(200, nlohmann::json{{"access_token", cloud::test::kAccessToken},
                                                         {"token_type", "Bearer"},
                                                         {"id_token",
                                                          cloud::test::MakeIdToken(nlohmann::json::object())}}
                                              .dump())},
             {"/idp/userinfo", ScriptedResponse::Json(200, "{}")}},
            "Der Anmeldedienst nennt keinen Benutzernamen. Login abgebrochen!"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoginSequenceTest, AFileRunThatBreaksOffIsALineAndTheNextLoginCompletes) {
    service.SelfUpdate().DisableSelfUpdate();
    // Sends the first 7 bytes of the content and then drops the connection.
    world->SetRoute(kFilePath, ScriptedResponse::PartialBodyThenDrop(kFileContent, 7));
    LauncherSession session({}, service, window);
    session.ConfigureWindow();

    window.RaiseWebMessage(R"({"MessageType":"LOGIN"})");
    ASSERT_TRUE(session.WaitForRuns(process::testsupport::kChildPatience));

    const auto file = ClientFile();
    const auto lines = window.SentLines();
    EXPECT_THAT(lines, Contains(kDownloadLinePrefix + file));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("Der Vorgang wurde abgebrochen: "));
    EXPECT_THAT(lines, Not(Contains("Dateiabgleich abgeschlossen")));
    EXPECT_THAT(lines, Not(Contains("Prüfe auf neue Version des REDODOruriz...")));
    // The partial download is not left under the client file's name.
    EXPECT_FALSE(std::filesystem::exists(file)) << "a broken-off download must not become the file";
    EXPECT_EQ(window.CloseCount(), 0);
    EXPECT_THAT(window.MessageBoxes(), IsEmpty());
    EXPECT_FALSE(session.Crashed());
    // The broken-off run frees the flag, which lets the second LOGIN below complete.
    EXPECT_FALSE(service.Busy());

    world->SetRoute(kFilePath, ScriptedResponse::Text(200, kFileContent, "application/octet-stream"));
    window.ClearSent();
    window.RaiseWebMessage(R"({"MessageType":"LOGIN"})");
    ASSERT_TRUE(session.WaitForRuns(process::testsupport::kChildPatience));

    EXPECT_THAT(window.SentLines(), Contains("Dateiabgleich abgeschlossen"));
    ASSERT_FALSE(window.SentLines().empty());
    // The plugin line is the last line of a LOGIN that completed.
    EXPECT_EQ(window.SentLines().back(), kPluginDoneLine);
    EXPECT_EQ(testkit::ReadWholeFile(file), kFileContent);
    EXPECT_FALSE(session.Crashed());
}

// The client folder listed with one file that only its address names, as by a plain WebDAV server.
ScriptedResponse ListingOfOneFileNamedByItsAddress(const std::string& encodedName,
                                                   const std::string& content) {
    // Unlike ClientFolderListing the entries carry no name property, so the file's name must come
    // from its percent-encoded href.
    const std::string body =
        R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">)"
        "<d:response><d:href>" +
        kFolderPath +
        "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
        "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
        "<d:response><d:href>" +
        kFolderPath + "/" + encodedName +
        "</d:href><d:propstat><d:prop><d:resourcetype/><oc:checksums><oc:checksum>SHA1:" + Sha1Hex(content) +
        " MD5:00</oc:checksum></oc:checksums></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "</d:response></d:multistatus>";
    return ScriptedResponse::Text(207, body, "application/xml; charset=utf-8");
}

// Names that are not UTF-8 once ended every LOGIN in the crash box: the page's data amounts name a large
// file while it downloads, and writing such a name as JSON failed.
TEST_F(LoginSequenceTest, NamesThatAreNotUtf8AreLinesAndTheWindowStaysOpen) {
    // One byte over kLargeFileSize makes the download count as large, so its name appears in the
    // page's data amounts while it downloads.
    const std::string large(sync::DownloadProgress::kLargeFileSize + 1, 'u');
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string baseFolder; // the launcher's folder, below the test's folder
        std::string encodedName;
        std::string line;
    };
    std::vector<Case> cases = {
        {"a cloud file named by a byte that is not UTF-8", "Launcher", "%FF.mul",
         "Eintrag der Cloud trägt einen Namen, der kein gültiges UTF-8 ist, und wird übersprungen: '" +
             replacement + ".mul'"},
    };
#ifdef _WIN32
    // Only named on Windows, for the skip message at the end.
    const char* const leftOut = "a launcher below a folder with a Latin-1 name";
#else
    // The expected line shows the folder's byte as the replacement text in the downloaded file's
    // path.
    cases.push_back({"a launcher below a folder with a Latin-1 name", "Spiele-\xE4", "art.mul",
                     "Datei heruntergeladen: " + base.Path().string() + "/Spiele-" + replacement +
                         "/Varnholm/client/art.mul"});
#endif
    // Each case gets its own launcher folder, service, window and session, so only the world's
    // routes carry over.
    for (const auto& [name, baseFolder, encodedName, line] : cases) {
        SCOPED_TRACE(name);
        world->SetRoute(kFolderPath, ListingOfOneFileNamedByItsAddress(encodedName, large));
        world->SetRoute(kFolderPath + "/" + encodedName,
                        ScriptedResponse::Text(200, large, "application/octet-stream"));
        // The launcher's folder lies below the test's base folder, and the service's log.txt lands
        // in it.
        const auto launcherFolder = base.Path() / PathFromUtf8(baseFolder);
        std::filesystem::create_directories(launcherFolder);
        LauncherService launcher{launcherFolder, WorldSettings(world->Origin()), BrowserOptions()};
        launcher.SelfUpdate().DisableSelfUpdate();
        testkit::FakeWindow page;
        LauncherSession session({}, launcher, page);
        session.ConfigureWindow();

        page.RaiseWebMessage(R"({"MessageType":"LOGIN"})");
        ASSERT_TRUE(session.WaitForRuns(process::testsupport::kChildPatience));

        EXPECT_THAT(page.MessageBoxes(), IsEmpty());
        EXPECT_EQ(page.CloseCount(), 0);
        EXPECT_FALSE(session.Crashed());
        EXPECT_THAT(page.SentLines(), Contains(line));
        EXPECT_THAT(page.SentLines(), Contains("Dateiabgleich abgeschlossen"));
        EXPECT_THAT(page.SentLines(), Contains(kPluginDoneLine));
        launcher.Dispose();
        const std::string log = testkit::ReadWholeFile(launcherFolder / "log.txt");
        // The log must stay valid UTF-8, with the bad bytes written as the replacement text.
        EXPECT_TRUE(IsUtf8(log));
        EXPECT_THAT(log, HasSubstr(replacement));
    }
#ifdef _WIN32
    // Reached on Windows after the cloud case has run, so the left-out case is reported as a skip.
    GTEST_SKIP()
        << "left out: " << leftOut
        << "; a Windows file name is UTF-16, a folder named by a byte that is not UTF-8 cannot exist";
#endif
}

TEST_F(LoginSequenceTest, AGameFolderTheCloudDoesNotHaveEndsTheRunWithALineAndMovesNothing) {
    service.SelfUpdate().DisableSelfUpdate();
    // The client folder listing answers 404, so the run ends before any file is compared.
    world->SetRoute(kFolderPath, ScriptedResponse::Text(404, "<html>Nicht gefunden</html>", "text/html"));
    const std::filesystem::path clientFolder = service.Configuration().getUOPath();
    // A file the player placed, which the failed run must neither change nor move aside.
    base.WriteFile("Varnholm/client/art.mul", "vom Spieler");
    LauncherSession session({}, service, window);
    session.ConfigureWindow();

    window.RaiseWebMessage(R"({"MessageType":"LOGIN"})");
    ASSERT_TRUE(session.WaitForRuns(process::testsupport::kChildPatience));

    const auto lines = window.SentLines();
    ASSERT_FALSE(lines.empty());
    // The line names the cloud folder and the HTTP status.
    EXPECT_EQ(lines.back(), "Der Vorgang wurde abgebrochen: Der Ordner der Cloud '" + kFolderPath +
                                "' konnte nicht gelesen werden: 404 Not Found");
    EXPECT_THAT(lines, Not(Contains("Dateiabgleich abgeschlossen")));
    EXPECT_THAT(lines, Not(Contains("Prüfe auf neue Version des REDODOruriz...")));
    EXPECT_EQ(testkit::ReadWholeFile(clientFolder / "art.mul"), "vom Spieler");
    // No REMOVED folder is made in the client folder.
    EXPECT_FALSE(std::filesystem::exists(clientFolder / "REMOVED"));
    EXPECT_EQ(window.CloseCount(), 0);
    EXPECT_FALSE(session.Crashed());
    EXPECT_FALSE(service.Busy());
}

TEST_F(LoginSequenceTest, AConfigurationFileNamingAFolderUnsafeToManageIsRefusedBeforeAnythingIsListed) {
    // Folders are shown with the system's separator at their end.
    const auto baseFolder = base.Path().string();
    // preferred_separator is a backslash on Windows and a slash elsewhere.
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    // The root in this system's absolute form: "/", or a drive's such as "C:\\".
    const auto root = platform::Utf8FromPath(base.Path().root_path());
    struct Case {
        const char* name;
        std::string config;
        std::string line;
    };
    // "." names the launcher's folder, a null path is refused as that same folder, and ".." names
    // the folder that contains the launcher's.
    const std::vector<Case> cases = {
        {"client folder is the launcher's", R"({"UltimaOnlinePath":"."})",
         "Der Pfad zu Ultima Online '" + baseFolder + separator +
             "' darf nicht der Ordner des Launchers sein!"},
        {"client folder missing", R"({"UltimaOnlinePath":null})",
         "Der Pfad zu Ultima Online '" + baseFolder + separator +
             "' darf nicht der Ordner des Launchers sein!"},
        {"client folder holds the launcher's", R"({"UltimaOnlinePath":".."})",
         "Der Pfad zu Ultima Online '" + base.Path().parent_path().string() + separator +
             "' darf nicht den Ordner des Launchers enthalten!"},
        {"ClassicUO folder is the root", nlohmann::json{{"ClassicUOLauncherPath", root}}.dump(),
         "Der Pfad zu ClassicUO Launcher '" + root +
             "' darf nicht das Wurzelverzeichnis des Dateisystems sein!"},
    };
    service.SelfUpdate().DisableSelfUpdate();
    for (const auto& [name, config, line] : cases) {
        SCOPED_TRACE(name);
        base.WriteFile("config.json", config);
        // Load reads the config.json just written; it must succeed for the LOGIN to check the new
        // paths.
        ASSERT_TRUE(service.Configuration().Load(window));
        window.ClearSent();

        Login();

        // Only two lines: the refusal comes right after the self-update notice and before the
        // login line.
        EXPECT_THAT(window.SentLines(), ElementsAre(kSelfUpdateOffLine, line));
        EXPECT_FALSE(service.Busy());
    }
    // The world saw no request in any case, so each refusal came before the sign-in.
    EXPECT_THAT(world->Requests(), IsEmpty());
    // Nothing was moved aside into a REMOVED folder in the base folder.
    EXPECT_FALSE(std::filesystem::exists(base / "REMOVED"));
}

TEST_F(LoginSequenceTest, ReadyEndsWithTheForumsNewsOrWhyThereIsNone) {
    const auto failure = StartsWith("Fehler beim Aufruf des Forums: ");
    struct Case {
        const char* name;
        ScriptedResponse forum;
        testing::Matcher<std::string> news;
    };
    const std::vector<Case> cases = {
        {"the forum answers", ForumWithOneUpdatePost(), kForumHtml},
        {"the forum hangs up", ScriptedResponse::CloseWithoutAnswer(), failure},
        {"the forum is missing", ScriptedResponse::Text(404, "<html>Nicht gefunden</html>", "text/html"),
         failure},
    };
    for (const auto& [name, forum, news] : cases) {
        SCOPED_TRACE(name);
        world->SetRoute(kForumPath, forum);
        window.ClearSent();

        // READY's answers end with the version, the configuration and the forum news, in this
        // order.
        service.HandleUiMessage(window, Message(PhotinoMessageType::READY));

        const auto sent = window.SentMessages();
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent[sent.size() - 3].MessageType, PhotinoMessageType::VERSION);
        EXPECT_EQ(sent[sent.size() - 2].MessageType, PhotinoMessageType::CONFIGURATION);
        EXPECT_EQ(sent.back().MessageType, PhotinoMessageType::FORUMMESSAGE);
        // value_or gives an empty text when the forum message has no Message.
        EXPECT_THAT(sent.back().Message.value_or(""), news);
    }
}

// Signs the player in, then lets the window close with a session around the service.
class ClosingTest : public LoginSequenceTest {
protected:
    void SetUp() override {
        // A direct sign-in, outside any session, leaves a token for the closing to revoke.
        ASSERT_TRUE(service.Cloud().DoLogin(window));
        // ConfigureWindow installs the handlers that RaiseWebMessage and RaiseClosing call.
        session.ConfigureWindow();
        window.ClearSent();
    }

    // The page's EXIT closes the window; the window then raises its closing handler.
    void Close() {
        window.RaiseWebMessage(R"({"MessageType":"EXIT"})");
        // The EXIT run must have ended and closed the window exactly once before the closing
        // handler is raised.
        ASSERT_TRUE(session.WaitForRuns(process::testsupport::kChildPatience));
        ASSERT_EQ(window.CloseCount(), 1);
        window.RaiseClosing();
    }

    void ExpectGoodbye() const {
        const auto notifications = window.Notifications();
        ASSERT_EQ(notifications.size(), 1u);
        EXPECT_EQ(notifications[0].title, "Varnholm Launcher");
        EXPECT_EQ(notifications[0].body, "Logge aus");
    }

    // Built after service, which it uses, with an empty command line.
    LauncherSession session{{}, service, window};
};

TEST_F(ClosingTest, TheSignOutRevokesTheTokenWithinTheGracePeriod) {
    ASSERT_NO_FATAL_FAILURE(Close());

    EXPECT_EQ(session.FinishAfterClose(process::testsupport::kChildPatience),
              LauncherSession::CloseOutcome::Clean);

    ExpectGoodbye();
    // Exactly one revocation, form-encoded with the access token, its type hint and the client id.
    const auto revocations = world->RequestsTo("/idp/revoke");
    ASSERT_EQ(revocations.size(), 1u);
    EXPECT_EQ(revocations[0].body, "token=" + std::string(cloud::test::kAccessToken) +
                                       "&token_type_hint=access_token&client_id=varnholm-desktop");
    EXPECT_FALSE(service.Cloud().HasAccessToken());
    EXPECT_FALSE(session.Crashed());
}

TEST_F(ClosingTest, TheSignOutIsNotCancelledByTheStopThatPrecedesIt) {
    // The launcher's stop reaches the service before the sign-out has sent anything.
    service.RequestStop();
    // The stop was requested before the closing handler starts the sign-out, so the sign-out must
    // not take it as a cancel.
    window.RaiseClosing();

    EXPECT_EQ(session.FinishAfterClose(process::testsupport::kChildPatience),
              LauncherSession::CloseOutcome::Clean);

    ExpectGoodbye();
    EXPECT_TRUE(Requested("/idp/revoke"));
    EXPECT_FALSE(service.Cloud().HasAccessToken());
}

TEST_F(ClosingTest, ASignOutThatNeverEndsDoesNotHoldTheClosing) {
    // The revocation never gets an answer, so the sign-out run stays open.
    world->SetRoute("/idp/revoke", ScriptedResponse::Stall());
    ASSERT_NO_FATAL_FAILURE(Close());

    // The closing handler has returned; the provider still holds the revocation.
    ExpectGoodbye();
    ASSERT_TRUE(BecomesTrueInTime([&] { return Requested("/idp/revoke"); }));
    // A short wait of 300 ms reports RunsStuck because the sign-out is still waiting.
    EXPECT_EQ(session.FinishAfterClose(300ms), LauncherSession::CloseOutcome::RunsStuck);

    // The provider goes away: the held request fails and the sign-out ends without a crash.
    world.reset();
    // The world was destroyed above, which ends its server and the held request, so the sign-out
    // fails and its run ends.
    ASSERT_TRUE(session.WaitForRuns(process::testsupport::kChildPatience));
    EXPECT_FALSE(session.Crashed());
    EXPECT_THAT(window.MessageBoxes(), IsEmpty());
    // The token is dropped even though the revocation failed.
    EXPECT_FALSE(service.Cloud().HasAccessToken());
}

} // namespace
} // namespace launcher::app
