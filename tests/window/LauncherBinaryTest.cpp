// The launcher executable as the player starts it, under a private X display.

#include "Programs.h"
#include "TestDesktop.h"
#include "testkit/LauncherLog.h"
#include "testkit/TempFolder.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace launcher::testkit {
namespace {

const std::filesystem::path launcherBinary = LAUNCHER_BINARY;
const std::filesystem::path artefactFolder = ARTEFACT_FOLDER;
const std::filesystem::path pageControls = PAGE_CONTROLS;

// Nothing may leave the machine: every HTTP(S) request goes to a proxy on loopback that refuses it.
const std::map<std::string, std::optional<std::string>> loopbackOnly = {
    {"http_proxy", "http://127.0.0.1:9"},
    {"https_proxy", "http://127.0.0.1:9"},
    {"HTTPS_PROXY", "http://127.0.0.1:9"},
    {"ALL_PROXY", "http://127.0.0.1:9"},
    {"no_proxy", std::nullopt},
    {"NO_PROXY", std::nullopt},
    {"WAYLAND_DISPLAY", std::nullopt},
};

// The standard deviation of the pixels in the area, 0 for a single colour, up to 0.5.
double PixelSpread(const std::filesystem::path& screenshot, const WindowGeometry& area) {
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                             std::to_string(area.x) + "+" + std::to_string(area.y);
    const auto result = RunProgram({"convert", screenshot.string(), "-crop", crop, "+repage", "-format",
                                    "%[fx:standard_deviation]", "info:"});
    return result.exitCode == 0 ? std::stod(result.output) : -1.0;
}

// The launcher with its page in a folder of its own, as a player installs it: "log.txt" and
// "config.json" beside it belong to this test alone.
class InstalledLauncher {
public:
    InstalledLauncher() {
        std::filesystem::copy_file(launcherBinary, Binary());
        std::filesystem::copy(launcherBinary.parent_path() / "wwwroot", folder / "wwwroot",
                              std::filesystem::copy_options::recursive);
    }

    std::filesystem::path Binary() const { return folder / launcherBinary.filename().string(); }

    TempFolder folder;
};

// Waits until the window shows the painted page (a generous bound); false when it never does.
bool WaitForPaintedPage(const WindowGeometry& window, const std::filesystem::path& screenshot) {
    double spread = 0;
    for (int attempt = 0; attempt < 60 && spread < 0.02; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RunProgram({"import", "-window", "root", screenshot.string()});
        spread = PixelSpread(screenshot, window);
    }
    return spread >= 0.02;
}

// Clicks the page's control at the point that the page test holds it to (tests/testkit/page-controls.json).
void Click(const WindowGeometry& window, const std::string& control) {
    const auto point = nlohmann::json::parse(ReadWholeFile(pageControls)).at("controls").at(control);
    RunProgram({"xdotool", "mousemove", "--sync", std::to_string(window.x + point.at(0).get<int>()),
                std::to_string(window.y + point.at(1).get<int>()), "click", "1"});
}

// Opens the settings and clicks one of their buttons that shows a folder dialog with the title; yields
// the dialog's window id. Clicks that land before the page has wired its buttons are repeated.
std::string OpenFolderDialog(const WindowGeometry& window, const std::string& button,
                             const std::string& title) {
    std::string dialog;
    for (int attempt = 0; attempt < 5 && dialog.empty(); ++attempt) {
        Click(window, "settings-button");
        Click(window, button);
        dialog = FindWindowId(title, std::chrono::seconds(10));
    }
    return dialog;
}

// Waits until the file has the content (a generous bound); yields what it holds then.
std::string AwaitFileContent(const std::filesystem::path& file, const std::string& expected) {
    std::string content;
    for (int attempt = 0; attempt < 300 && content != expected; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        content = std::filesystem::exists(file) ? ReadWholeFile(file) : std::string();
    }
    return content;
}

std::string ConfigurationText(const std::string& launcherPath, const std::string& clientPath) {
    return "{\n  \"ClassicUOLauncherPath\": \"" + launcherPath + "\",\n  \"UltimaOnlinePath\": \"" +
           clientPath + "\"\n}";
}

TEST(LauncherBinaryTest, VersionOptionPrintsTheVersionWithoutAWindow) {
    const auto result = RunProgram({"timeout", "60", launcherBinary.string(), "--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "1.0.0.0\n");
}

TEST(LauncherBinaryTest, UnknownOptionEndsWithCode1WithoutAWindow) {
    // With a display at hand a window would keep the process alive until the time limit (code 124).
    UseTestDesktop();
    const auto result = RunProgram({"timeout", "60", launcherBinary.string(), "--no-such-option"});
    EXPECT_EQ(result.exitCode, 1);
}

TEST(LauncherBinaryTest, ShowsThePageAndEndsThroughItsExitButton) {
    UseTestDesktop();
    const InstalledLauncher installed;
    const TempFolder workingDirectory;
    const auto logFile = installed.folder / "log.txt";

    StartedProgram launcher({installed.Binary().string()}, workingDirectory.Path(), loopbackOnly);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    const WindowGeometry window = ReadWindowGeometry(windowId);
    EXPECT_EQ(window.width, 1024);
    EXPECT_EQ(window.height, 800);

    // The page paints a moment after the window appears.
    const auto screenshot = artefactFolder / "launcher-window.png";
    EXPECT_TRUE(WaitForPaintedPage(window, screenshot)) << "the window shows no page; see " << screenshot;

    // The exit button: 32 x 32 pixels, 8 pixels from the top and right edges of the page. A click that
    // lands before the page has wired its buttons is repeated.
    std::optional<int> exitCode;
    for (int attempt = 0; attempt < 5 && !exitCode; ++attempt) {
        RunProgram({"xdotool", "mousemove", "--sync", std::to_string(window.x + window.width - 24),
                    std::to_string(window.y + 24), "click", "1"});
        exitCode = launcher.WaitForExit(std::chrono::seconds(10));
    }
    ASSERT_TRUE(exitCode.has_value()) << "the launcher did not end after the exit button was clicked";
    EXPECT_EQ(*exitCode, 0);

    const auto entries = ReadLauncherLog(logFile);
    EXPECT_TRUE(HasEntry(entries, "received", R"("MessageType":"READY")"));
    EXPECT_TRUE(HasEntry(entries, "received", R"("MessageType":"EXIT")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("MessageType": "VERSION")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("Message": "1.0.0.0")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("MessageType": "CONFIGURATION")"));
}

// The system's request to stop (shutting down, Ctrl+C in a terminal, the terminal closing) ends the
// launcher as its close button does: the log is written out and the exit code is 0.
class LauncherStopSignalTest : public testing::TestWithParam<int> {};

TEST_P(LauncherStopSignalTest, ClosesTheWindowWritesTheLogAndEndsWithCode0) {
    UseTestDesktop();
    const InstalledLauncher installed;
    StartedProgram launcher({installed.Binary().string()}, installed.folder.Path(), loopbackOnly);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    ASSERT_TRUE(WaitForPaintedPage(ReadWindowGeometry(windowId), installed.folder / "screen.png"))
        << "the window shows no page";

    launcher.Signal(GetParam());
    const auto exitCode = launcher.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(exitCode.has_value()) << "the launcher did not end";
    EXPECT_EQ(*exitCode, 0) << "-1: ended by a signal";

    const auto entries = ReadLauncherLog(installed.folder / "log.txt");
    EXPECT_TRUE(HasEntry(entries, "received", R"("MessageType":"READY")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("MessageType": "VERSION")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("Message": "1.0.0.0")"));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, LauncherStopSignalTest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); });

TEST(LauncherBinaryTest, TheFolderDialogFillsTheFieldAndSpeichernSavesIt) {
    UseTestDesktop();
    const InstalledLauncher installed;
    const auto configFile = installed.folder / "config.json";
    const std::string stored = ConfigurationText("./Varnholm", "./Varnholm/client");
    installed.folder.WriteFile("config.json", stored);
    const TempFolder games;
    const auto chosen = games / "Ultima Online Classic";
    std::filesystem::create_directory(chosen);

    StartedProgram launcher({installed.Binary().string()}, installed.folder.Path(), loopbackOnly);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    const WindowGeometry window = ReadWindowGeometry(windowId);
    ASSERT_TRUE(WaitForPaintedPage(window, installed.folder / "screen.png")) << "the window shows no page";

    // Cancelled: the client folder's field keeps its text.
    const std::string clientTitle = "Ordner des Ultima Online Clients wählen";
    const std::string clientDialog = OpenFolderDialog(window, "ultima-browse", clientTitle);
    ASSERT_FALSE(clientDialog.empty()) << "no folder dialog appeared";
    EXPECT_EQ(TransientParentOf(clientDialog), windowId);
    const auto screenshot = artefactFolder / "launcher-folder-dialog.png";
    RunProgram({"import", "-window", "root", screenshot.string()});
    AnswerFolderDialog(clientDialog, std::nullopt);
    ASSERT_TRUE(WaitUntilNoWindowShows(clientTitle));

    // Chosen by typing it into the dialog: it goes into the launcher folder's field, unsaved.
    const std::string launcherTitle = "Ordner des ClassicUO Launchers wählen";
    Click(window, "classicuo-browse");
    const std::string launcherDialog = FindWindowId(launcherTitle);
    ASSERT_FALSE(launcherDialog.empty()) << "no folder dialog appeared";
    AnswerFolderDialog(launcherDialog, chosen.string());
    ASSERT_TRUE(WaitUntilNoWindowShows(launcherTitle));
    EXPECT_EQ(ReadWholeFile(configFile), stored);

    Click(window, "settings-save");
    const std::string saved = ConfigurationText(chosen.string(), "./Varnholm/client");
    EXPECT_EQ(AwaitFileContent(configFile, saved), saved);

    launcher.Signal(SIGTERM);
    ASSERT_TRUE(launcher.WaitForExit(std::chrono::seconds(60)).has_value()) << "the launcher did not end";
    const auto entries = ReadLauncherLog(installed.folder / "log.txt");
    EXPECT_TRUE(HasEntry(entries, "received", R"("MessageType":"SELECTFOLDER","Value":2,)"));
    EXPECT_TRUE(HasEntry(entries, "send",
                         "\"MessageType\": \"SELECTFOLDER\",\n  \"Value\": 2,\n  \"NextValue\": "
                         "null,\n  \"Message\": null"));
    EXPECT_TRUE(HasEntry(entries, "send", "\"Message\": \"" + chosen.string() + "\""));
}

TEST(LauncherBinaryTest, OrdnerOeffnenHandsTheStoredFolderToTheFileManager) {
    UseTestDesktop();
    const InstalledLauncher installed;
    installed.folder.WriteFile("config.json", ConfigurationText("./Varnholm Launcher", "./fehlt/client"));
    std::filesystem::create_directory(installed.folder / "Varnholm Launcher");
    // The stand-in file manager writes each start's arguments, each in brackets, as one line.
    const TempFolder tools;
    const auto opened = tools / "opened";
    tools.WriteFile("xdg-open", "#!/bin/sh\nprintf '[%s]' \"$@\" >> '" + opened.string() + "'\necho >> '" +
                                    opened.string() + "'\n");
    std::filesystem::permissions(tools / "xdg-open", std::filesystem::perms::owner_all);
    auto environment = loopbackOnly;
    environment["PATH"] = tools.Path().string() + ":" + std::getenv("PATH");

    StartedProgram launcher({installed.Binary().string()}, installed.folder.Path(), environment);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    const WindowGeometry window = ReadWindowGeometry(windowId);
    ASSERT_TRUE(WaitForPaintedPage(window, installed.folder / "screen.png")) << "the window shows no page";

    // The missing client folder first, then the stored launcher folder.
    const std::string expected = "[" + (installed.folder / "Varnholm Launcher").string() + "]\n";
    for (int attempt = 0; attempt < 5 && !std::filesystem::exists(opened); ++attempt) {
        Click(window, "settings-button");
        Click(window, "ultima-open");
        Click(window, "classicuo-open");
        AwaitFileContent(opened, expected);
    }
    EXPECT_EQ(AwaitFileContent(opened, expected), expected);

    launcher.Signal(SIGTERM);
    ASSERT_TRUE(launcher.WaitForExit(std::chrono::seconds(60)).has_value()) << "the launcher did not end";
    const auto entries = ReadLauncherLog(installed.folder / "log.txt");
    EXPECT_TRUE(HasEntry(entries, "send",
                         "Der Ordner für Ultima Online '" + (installed.folder / "fehlt" / "client").string() +
                             "' existiert nicht. Beim Speichern wird er angelegt."));
    // A file manager started for the missing folder would have written by now.
    EXPECT_EQ(ReadWholeFile(opened), expected);
}

// Waits until the log holds an entry of the category with the fragment (a generous bound).
bool AwaitLogEntry(const std::filesystem::path& log, const std::string& category,
                   const std::string& fragment) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (HasEntry(ReadLauncherLog(log), category, fragment)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(LauncherBinaryTest, DateienPruefenStartsTheLoginWithAFullCheckOfTheClientFiles) {
    UseTestDesktop();
    const InstalledLauncher installed;
    const auto logFile = installed.folder / "log.txt";
    StartedProgram launcher({installed.Binary().string()}, installed.folder.Path(), loopbackOnly);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    const WindowGeometry window = ReadWindowGeometry(windowId);
    ASSERT_TRUE(WaitForPaintedPage(window, installed.folder / "screen.png")) << "the window shows no page";

    // Clicks that land before the page has wired its buttons are repeated.
    bool received = false;
    for (int attempt = 0; attempt < 5 && !received; ++attempt) {
        Click(window, "settings-button");
        Click(window, "settings-check-files");
        received = AwaitLogEntry(logFile, "received", R"("MessageType":"CHECKFILES")");
    }
    ASSERT_TRUE(received) << "the button sent no CHECKFILES";
    // The LOGIN sequence runs; with every address refused, its sign-in ends with a line and the window
    // stays open.
    EXPECT_TRUE(AwaitLogEntry(logFile, "send", R"("Message": "Starte Login Flow")"));

    launcher.Signal(SIGTERM);
    ASSERT_TRUE(launcher.WaitForExit(std::chrono::seconds(60)).has_value()) << "the launcher did not end";
    EXPECT_FALSE(HasEntry(ReadLauncherLog(logFile), "send", "Message nicht erkannt"));
}

// An update was interrupted after it had replaced the page and before the new launcher was in place: the
// start puts the page back before the window loads it, and removes the staging folder.
TEST(LauncherBinaryTest, RepairsAnInterruptedUpdateBeforeItsWindowOpens) {
    UseTestDesktop();
    const InstalledLauncher installed;
    const auto page = installed.folder / "wwwroot" / "index.html";
    const std::string originalPage = ReadWholeFile(page);
    const auto replaced =
        installed.folder / ".RODazuvavi-update" / "replaced" / "1" / "wwwroot" / "index.html";
    std::filesystem::create_directories(replaced.parent_path());
    std::filesystem::rename(page, replaced);
    installed.folder.WriteFile("wwwroot/index.html", "<html><body></body></html>");
    installed.folder.WriteFile(".RODazuvavi-update/new/RODazuvavi", "der neue Launcher");
    const auto errors = installed.folder / "errors.txt";

    StartedProgram launcher({installed.Binary().string()}, installed.folder.Path(), loopbackOnly, errors);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    EXPECT_TRUE(WaitForPaintedPage(ReadWindowGeometry(windowId), installed.folder / "screen.png"))
        << "the window shows no page";
    launcher.Signal(SIGTERM);
    ASSERT_TRUE(launcher.WaitForExit(std::chrono::seconds(60)).has_value()) << "the launcher did not end";

    EXPECT_EQ(ReadWholeFile(page), originalPage);
    EXPECT_FALSE(std::filesystem::exists(installed.folder / ".RODazuvavi-update"));
    EXPECT_NE(ReadWholeFile(errors).find("Unterbrochenes Launcher-Update"), std::string::npos);
}

TEST(LauncherBinaryTest, LogFileThatCannotBeCreatedEndsWithCode1AndAMessage) {
    UseTestDesktop();
    const InstalledLauncher installed;
    // A folder where the log file belongs: the log cannot be created.
    std::filesystem::create_directory(installed.folder / "log.txt");
    installed.folder.WriteFile("log.txt/entry", "keeps the folder from being replaced");
    const auto errors = installed.folder / "errors.txt";

    StartedProgram launcher({installed.Binary().string()}, installed.folder.Path(), loopbackOnly, errors);
    const auto exitCode = launcher.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(exitCode.has_value()) << "the launcher did not end";
    EXPECT_EQ(*exitCode, 1) << "-1: ended by a signal (an abort)";

    const std::string errorText = ReadWholeFile(errors);
    std::istringstream lines(errorText);
    std::string line;
    bool namesTheLog = false;
    while (std::getline(lines, line)) {
        namesTheLog = namesTheLog || line.find("log.txt") != std::string::npos;
    }
    EXPECT_TRUE(namesTheLog) << errorText;
    EXPECT_EQ(errorText.find("terminate called"), std::string::npos) << errorText;
    EXPECT_TRUE(std::filesystem::is_directory(installed.folder / "log.txt"));
    // No window has been left open; the failure comes before the window is created.
    const auto windows = RunProgram({"xdotool", "search", "--name", "^Varnholm Launcher$"});
    EXPECT_EQ(windows.output, "");
}

} // namespace
} // namespace launcher::testkit
