/*
 * Drives a LauncherSession over the fixture's service and a FakeWindow. It checks what
 * ConfigureWindow sets on the window, how the app scheme and screen scaling are answered, and how
 * received texts are logged, filtered by window and run. Messages raised through the window run in
 * the background, so tests call WaitForRuns before looking at sent lines, message boxes and the
 * close count. A fault in a run shows one crash box and closes the window, while a dropped
 * connection only becomes a sent line. A derived fixture adds an HTTPS test server and a service
 * whose settings trust its CA and use its origin.
 */
#include "app/LauncherSession.h"

#include "AppTestSupport.h"
#include "platform/Files.h"
#include "testkit/FakeWindow.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace launcher::app {
namespace {

// Each log entry ends with it.
const std::string kLineBreak(platform::LineBreak());

using protocol::PhotinoMessageType;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::FakeWindow;
using testkit::TempFolder;

class LauncherSessionTest : public test::LauncherFixture {
protected:
    // Disposes the service before reading log.txt so that every entry it wrote is in the file;
    // tests call this only after their last message.
    std::string LogText() {
        service.Dispose();
        return base.ReadFile("log.txt");
    }
};

TEST_F(LauncherSessionTest, ConfiguresTheWindow) {
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    EXPECT_EQ(window.title, "Varnholm Launcher");
    // The icon and the page are looked up below the fixture's base folder, so both paths are built
    // from base.Path() and are absolute.
    EXPECT_EQ(window.iconFile, (base.Path() / "wwwroot" / "assets" / "sonne-1-icon.ico").string());
    EXPECT_EQ(window.Size(), (ui::WindowSize{1024, 800}));
    EXPECT_FALSE(window.useOsDefaultSize);
    EXPECT_FALSE(window.useOsDefaultLocation);
    EXPECT_TRUE(window.centered);
    EXPECT_TRUE(window.chromeless);
    EXPECT_FALSE(window.resizable);
    EXPECT_THAT(window.schemes, ElementsAre("app"));
    EXPECT_EQ(window.loadedFile, (base.Path() / "wwwroot" / "index.html").string());
    EXPECT_TRUE(std::filesystem::path(window.loadedFile).is_absolute());
}

TEST_F(LauncherSessionTest, AppSchemeAnswersEveryUrlWithTheSameScript) {
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    const auto first = window.schemeHandler(window, "app", "app://anything/at/all.js");
    for (const std::string url : {"app://", "app://x?y=1#z", "app:///../../etc/passwd"}) {
        const auto answer = window.schemeHandler(window, "app", url);
        EXPECT_EQ(answer.body, first.body) << url;
        EXPECT_EQ(answer.contentType, "text/javascript");
    }
    // The body bytes are turned into text to match pieces of the script; the leading line break is
    // part of the expected body.
    const std::string script(first.body.begin(), first.body.end());
    EXPECT_THAT(script, HasSubstr("window.setTimeout(() => {"));
    EXPECT_THAT(script, HasSubstr("alert(\"🎉 Dynamically inserted JavaScript.\");"));
    EXPECT_THAT(script, HasSubstr("}, 1000);"));
    EXPECT_THAT(script, StartsWith("\n"));
}

TEST_F(LauncherSessionTest, WindowFollowsTheScreenScalingAfterItWasCreated) {
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    window.SetScreenDpi(144);
    // Moves raised before RaiseCreated do not resize, so the window keeps 1024x800 although the
    // screen reports 144 dpi.
    window.RaiseMoved({10, 10}); // before creation: the size stays
    EXPECT_EQ(window.Size(), (ui::WindowSize{1024, 800}));

    struct Step {
        int dpi;
        ui::WindowSize expected;
    };
    window.SetScreenDpi(96);
    // From creation on, each move rescales the base size 1024x800 by dpi/96.
    window.RaiseCreated();
    EXPECT_EQ(window.Size(), (ui::WindowSize{1024, 800}));
    // 144 gives a factor of 1.5, so 1536x1200; 120 gives 1.25, so 1280x1000; 100 gives 1024*100/96
    // = 1066.67 and 800*100/96 = 833.33, expected as 1066x833, so the fraction is cut off rather
    // than rounded.
    for (const auto& [dpi, expected] :
         std::vector<Step>{{144, {1536, 1200}}, {120, {1280, 1000}}, {96, {1024, 800}}, {100, {1066, 833}}}) {
        window.SetScreenDpi(dpi);
        window.RaiseMoved({20, 20});
        EXPECT_EQ(window.Size(), expected) << dpi;
    }
    // An unchanged size is not set again.
    const auto writes = window.SizeWrites().size();
    // The last step left 100 dpi, so this move finds 1066x833 already in place.
    window.RaiseMoved({30, 30});
    EXPECT_EQ(window.SizeWrites().size(), writes);
}

TEST_F(LauncherSessionTest, ReadyAfterAnUpdateSendsTheUpdateLineFirst) {
    // updatedFrom marks a start that follows a self-update; the other version in the expected line
    // is the running one.
    LauncherSession session(CommandLine{.updatedFrom = "0.9.0.0"}, service, window);
    session.ReceiveMessage(window, R"({"MessageType":"READY"})");
    const auto sent = window.SentMessages();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].Message, "Update des Launchers von Version 0.9.0.0 auf Version 1.0.0.0 erfolgreich!");
    // With no config.json in the base folder, the next line reports the missing configuration.
    EXPECT_EQ(sent[1].Message, "Konfigurationsdatei existiert noch nicht");

    const auto log = LogText();
    EXPECT_THAT(log, HasSubstr(" [received] {\"MessageType\":\"READY\"}" + kLineBreak));
    // The received text is logged before anything is sent in answer to it.
    EXPECT_LT(log.find("[received]"), log.find("[send]"));
    EXPECT_THAT(log, HasSubstr("\"MessageType\": \"VERSION\""));
}

TEST_F(LauncherSessionTest, EveryReceivedTextIsLoggedEvenWhenItCannotBeRead) {
    LauncherSession session({}, service, window);
    // The JSON literal null is read without error and sends nothing, while text that is not JSON
    // throws JsonReadError out of ReceiveMessage; both are logged first.
    session.ReceiveMessage(window, "null");
    EXPECT_THROW(session.ReceiveMessage(window, "{kein json"), json::JsonReadError);
    EXPECT_TRUE(window.SentTexts().empty());
    const auto log = LogText();
    EXPECT_THAT(log, HasSubstr("[received] null" + kLineBreak));
    EXPECT_THAT(log, HasSubstr("[received] {kein json" + kLineBreak));
}

TEST_F(LauncherSessionTest, MessagesFromAnotherWindowAreIgnored) {
    LauncherSession session({}, service, window);
    FakeWindow stranger;
    // Only messages from the window the session was built with are handled, so an EXIT from
    // another window closes neither window.
    session.ReceiveMessage(stranger, R"({"MessageType":"EXIT"})");
    EXPECT_EQ(window.CloseCount(), 0);
    EXPECT_EQ(stranger.CloseCount(), 0);
}

TEST_F(LauncherSessionTest, FailureInABackgroundRunShowsTheCrashBoxThenCloses) {
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    // RaiseWebMessage goes through the handler that ConfigureWindow installed, so the message runs
    // in the background; the unknown field makes reading fail inside that run.
    window.RaiseWebMessage(R"({"MessageType":"READY","Unbekannt":1})");
    ASSERT_TRUE(session.WaitForRuns(std::chrono::seconds(10)));

    const auto boxes = window.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Crash!");
    // The crash text carries the exception's type name and its message, which here names the
    // unknown field.
    EXPECT_THAT(boxes[0].text, StartsWith("Die Anwendung ist leider angestürzt. Bitte melde den Fehler: "));
    EXPECT_THAT(boxes[0].text, HasSubstr("JsonReadError"));
    EXPECT_THAT(boxes[0].text, HasSubstr("Unbekannt"));
    EXPECT_EQ(window.CloseCount(), 1);
    EXPECT_TRUE(session.Crashed());
}

TEST_F(LauncherSessionTest, MessagesRunInTheBackgroundAndMayOverlap) {
    LauncherSession session({}, service, window);
    session.ConfigureWindow();
    for (int i = 0; i < 20; ++i) {
        // Twenty messages are raised without waiting, so their runs may overlap; each still
        // answers with exactly one line and none crashes.
        window.RaiseWebMessage(R"({"MessageType":"VERSION"})");
    }
    ASSERT_TRUE(session.WaitForRuns(std::chrono::seconds(10)));
    EXPECT_EQ(window.SentLines(), std::vector<std::string>(20, "Message nicht erkannt: VERSION"));
    EXPECT_FALSE(session.Crashed());
}

// A server on loopback that answers as the test scripts it.
class SessionWithServerTest : public LauncherSessionTest {
protected:
    testkit::HttpsTestServer server;
    // The settings are built by a lambda during member initialisation; server is declared before
    // serviceWithCa, so its origin and CA exist by then.
    LauncherService serviceWithCa{base.Path(), [this] {
                                      auto settings = test::TestSettings();
                                      settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
                                      settings.cloudBaseAddress = server.Origin();
                                      return settings;
                                  }()};
};

TEST_F(SessionWithServerTest, ADroppedConnectionInARunIsALineAndTheWindowStaysOpen) {
    // The server closes each connection without a reply, so the Get inside the run fails.
    server.SetHandler([](const auto&) { return testkit::ScriptedResponse::CloseWithoutAnswer(); });
    LauncherSession session({}, serviceWithCa, window);
    session.StartRun([&] { serviceWithCa.GeneralHttpClient()->Get(server.Origin() + "/client/file.mul"); });
    ASSERT_TRUE(session.WaitForRuns(std::chrono::seconds(30)));

    // A failed network request in a run becomes one cancellation line instead of the crash box.
    EXPECT_THAT(window.SentLines(), ElementsAre(StartsWith("Der Vorgang wurde abgebrochen: ")));
    EXPECT_TRUE(window.MessageBoxes().empty());
    EXPECT_EQ(window.CloseCount(), 0);
    EXPECT_FALSE(session.Crashed());
}

TEST_F(SessionWithServerTest, RunsCancelledByTheClosedWindowEndWithoutACrash) {
    // Stalled answers keep both runs waiting until the window's close stops them.
    server.SetHandler([](const auto&) { return testkit::ScriptedResponse::Stall(); });
    LauncherSession session({}, serviceWithCa, window);
    session.StartRun([&] { serviceWithCa.GeneralHttpClient()->Get(server.Origin() + "/never"); });
    session.StartRun([&] { serviceWithCa.Cloud().DoLogin(window); });
    // Waiting for two requests ensures that both runs are inside their network calls before the
    // close.
    ASSERT_TRUE(server.WaitForRequests(2));

    // FinishAfterClose stops the service, waits for the runs and reports Clean when they ended in
    // time; afterwards the service no longer has a general HTTP client.
    EXPECT_EQ(session.FinishAfterClose(std::chrono::seconds(30)), LauncherSession::CloseOutcome::Clean);
    EXPECT_TRUE(window.MessageBoxes().empty());
    EXPECT_FALSE(session.Crashed());
    EXPECT_EQ(serviceWithCa.GeneralHttpClient(), nullptr);
}

TEST_F(LauncherSessionTest, AFaultOfTheProgramInARunStillEndsInTheCrashBox) {
    LauncherSession session({}, service, window);
    // A logic_error is not a network failure, so it still counts as a crash.
    session.StartRun([] { throw std::logic_error("Programmfehler"); });
    ASSERT_TRUE(session.WaitForRuns(std::chrono::seconds(10)));
    ASSERT_EQ(window.MessageBoxes().size(), 1u);
    EXPECT_EQ(window.MessageBoxes()[0].title, "Crash!");
    EXPECT_TRUE(session.Crashed());
}

} // namespace
} // namespace launcher::app
