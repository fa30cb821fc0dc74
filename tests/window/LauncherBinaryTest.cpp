// The launcher executable as the player starts it, under a private X display.

#include "Programs.h"
#include "TestDesktop.h"
#include "testkit/TempFolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace launcher::testkit {
namespace {

const std::filesystem::path launcherBinary = LAUNCHER_BINARY;
const std::filesystem::path artefactFolder = ARTEFACT_FOLDER;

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

struct LogEntry {
    std::string category;
    std::string text;
};

// "<timestamp> [category] text", the text running on to the next entry.
std::vector<LogEntry> ReadLog(const std::filesystem::path& file) {
    std::ifstream in(file);
    const std::regex entryStart(R"(^\d{4}-\d\d-\d\dT[0-9:.+-]+ \[([a-z]+)\] (.*)$)");
    std::vector<LogEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_match(line, match, entryStart)) {
            entries.push_back({match[1], match[2]});
        } else if (!entries.empty()) {
            entries.back().text += "\n" + line;
        }
    }
    return entries;
}

bool HasEntry(const std::vector<LogEntry>& entries, const std::string& category,
              const std::string& fragment) {
    return std::any_of(entries.begin(), entries.end(), [&](const LogEntry& entry) {
        return entry.category == category && entry.text.find(fragment) != std::string::npos;
    });
}

// The standard deviation of the pixels in the area, 0 for a single colour, up to 0.5.
double PixelSpread(const std::filesystem::path& screenshot, const WindowGeometry& area) {
    const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                             std::to_string(area.x) + "+" + std::to_string(area.y);
    const auto result = RunProgram({"convert", screenshot.string(), "-crop", crop, "+repage", "-format",
                                    "%[fx:standard_deviation]", "info:"});
    return result.exitCode == 0 ? std::stod(result.output) : -1.0;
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
    const TempFolder workingDirectory;
    const auto logFile = launcherBinary.parent_path() / "log.txt";
    std::filesystem::remove(logFile);

    StartedProgram launcher({launcherBinary.string()}, workingDirectory.Path(), loopbackOnly);
    const std::string windowId = FindWindowId("Varnholm Launcher");
    ASSERT_FALSE(windowId.empty()) << "no launcher window appeared";
    const WindowGeometry window = ReadWindowGeometry(windowId);
    EXPECT_EQ(window.width, 1024);
    EXPECT_EQ(window.height, 800);

    // The page paints a moment after the window appears.
    const auto screenshot = artefactFolder / "launcher-window.png";
    double spread = 0;
    for (int attempt = 0; attempt < 60 && spread < 0.02; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RunProgram({"import", "-window", "root", screenshot.string()});
        spread = PixelSpread(screenshot, window);
    }
    EXPECT_GE(spread, 0.02) << "the window shows no page; see " << screenshot;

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

    const auto entries = ReadLog(logFile);
    EXPECT_TRUE(HasEntry(entries, "received", R"("MessageType":"READY")"));
    EXPECT_TRUE(HasEntry(entries, "received", R"("MessageType":"EXIT")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("MessageType": "VERSION")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("Message": "1.0.0.0")"));
    EXPECT_TRUE(HasEntry(entries, "send", R"("MessageType": "CONFIGURATION")"));
}

} // namespace
} // namespace launcher::testkit
