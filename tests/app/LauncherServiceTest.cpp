/*
 * Checks how the service answers each page message other than START through HandleUiMessage with a
 * fake window: window moves, unhandled kinds, exit, the ready handshake and configuration saves.
 * The fixture from AppTestSupport provides the base folder, the service and the window. Handle
 * builds a message from optional fields, and Configure sends a CONFIGURATION message whose text is
 * the JSON. Configuration tests check which lines are sent, whether config.json is written, which
 * folders are created, and that refused or unreadable input leaves the stored configuration as it
 * was.
 */
#include "app/LauncherService.h"

#include "AppTestSupport.h"
#include "platform/PathText.h"
#include "platform/UserFolders.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace launcher::app {
namespace {

// The page's record of the two folders, with the JSON escapes a Windows path needs.
std::string ConfigurationText(const std::string& launcherPath, const std::string& clientPath) {
    // Only the two expected keys are written; an extra key makes the text unreadable, as
    // UnreadableConfigurationTextFailsTheMessage shows.
    return nlohmann::json{{"ClassicUOLauncherPath", launcherPath}, {"UltimaOnlinePath", clientPath}}.dump();
}

using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;
using testing::ElementsAre;
using testing::EndsWith;
using testkit::FakeWindow;
using testkit::TempFolder;

// Handle fills only the fields it is given; CONFIGURATION carries its JSON in the text field and
// leaves both numbers empty.
class LauncherServiceTest : public test::LauncherFixture {
protected:
    void Handle(PhotinoMessageType type, std::optional<std::int32_t> value = std::nullopt,
                std::optional<std::int32_t> nextValue = std::nullopt,
                std::optional<std::string> text = std::nullopt) {
        service.HandleUiMessage(window, PhotinoMessage{type, value, nextValue, std::move(text)});
    }
    void Configure(const std::string& json) { Handle(PhotinoMessageType::CONFIGURATION, {}, {}, json); }
};

TEST_F(LauncherServiceTest, MoveWindowByThePagesDistances) {
    struct Case {
        std::optional<std::int32_t> value;
        std::optional<std::int32_t> nextValue;
        std::optional<ui::WindowPoint> expected; // nothing: the window stays
    };
    // A present value is added to its coordinate of the start point (100, 200), and a missing one
    // sets that coordinate to 0; for example {5, none} gives (105, 0) and {-10, 20} gives (90,
    // 220). Only both zero leaves the window unwritten. For {2147483647, 0} the test expects x to
    // stay at the int maximum instead of wrapping past 100 + 2147483647.
    const std::vector<Case> cases = {
        {0, 0, std::nullopt},
        {5, std::nullopt, ui::WindowPoint{105, 0}},
        {std::nullopt, 7, ui::WindowPoint{0, 207}},
        {std::nullopt, std::nullopt, ui::WindowPoint{0, 0}},
        {-10, 20, ui::WindowPoint{90, 220}},
        {0, 5, ui::WindowPoint{100, 205}},
        {2147483647, 0, ui::WindowPoint{2147483647, 200}},
    };
    for (const auto& [value, nextValue, expected] : cases) {
        FakeWindow moved;
        moved.SetCurrentLocation({100, 200});
        service.HandleUiMessage(
            moved, PhotinoMessage{PhotinoMessageType::MOVEWINDOW, value, nextValue, std::nullopt});
        const auto writes = moved.LocationWrites();
        if (expected) {
            EXPECT_THAT(writes, ElementsAre(*expected));
        } else {
            EXPECT_TRUE(writes.empty());
        }
        // A move never sends text to the page.
        EXPECT_TRUE(moved.SentTexts().empty());
    }
}

TEST_F(LauncherServiceTest, KindsTheLauncherDoesNotTakeAreReportedByName) {
    // Kinds the page may send that the service does not handle, plus a value outside the enum,
    // which is reported by its number.
    const std::vector<std::pair<PhotinoMessageType, std::string>> cases = {
        {PhotinoMessageType::VERSION, "VERSION"},           {PhotinoMessageType::MESSAGE, "MESSAGE"},
        {PhotinoMessageType::FILECOUNT, "FILECOUNT"},       {PhotinoMessageType::CURRENTFILE, "CURRENTFILE"},
        {PhotinoMessageType::FORUMMESSAGE, "FORUMMESSAGE"}, {static_cast<PhotinoMessageType>(42), "42"},
    };
    for (const auto& [type, name] : cases) {
        FakeWindow page;
        service.HandleUiMessage(page, PhotinoMessage{type, std::nullopt, std::nullopt, std::nullopt});
        EXPECT_THAT(page.SentLines(), ElementsAre("Message nicht erkannt: " + name));
    }
}

TEST_F(LauncherServiceTest, ExitClosesTheWindow) {
    Handle(PhotinoMessageType::EXIT);
    EXPECT_EQ(window.CloseCount(), 1);
    // Exit closes the window without sending any text.
    EXPECT_TRUE(window.SentTexts().empty());
}

TEST_F(LauncherServiceTest, ReadyWithoutConfigurationFile) {
    Handle(PhotinoMessageType::READY);
    const auto sent = window.SentMessages();
    // Five messages: two hint lines, the version, the default configuration JSON and the forum
    // reply.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].Message, "Konfigurationsdatei existiert noch nicht");
    EXPECT_EQ(sent[1].Message, "Über das Zahnrad kannst du deine gewünschte Konfiguration hinterlegen");
    EXPECT_EQ(sent[2], (PhotinoMessage{PhotinoMessageType::VERSION, std::nullopt, std::nullopt, "1.0.0.0"}));
    EXPECT_EQ(sent[3].MessageType, PhotinoMessageType::CONFIGURATION);
    // A configuration service over the same base with empty settings gives the default JSON to
    // compare against.
    EXPECT_EQ(sent[3].Message, state::ConfigurationService(base.Path(), {}).GetJson());
    // The news comes last; this service knows no forum, so the page shows why there is none.
    EXPECT_EQ(sent[4].MessageType, PhotinoMessageType::FORUMMESSAGE);
    EXPECT_THAT(sent[4].Message.value_or(""), testing::StartsWith("Fehler beim Aufruf des Forums: "));
    // Ready reads the configuration file but never creates it.
    EXPECT_FALSE(std::filesystem::exists(base / "config.json"));
}

TEST_F(LauncherServiceTest, ReadyWithConfigurationFileSendsItsContent) {
    base.WriteFile("config.json", R"({"ClassicUOLauncherPath":"cuo","UltimaOnlinePath":"uo"})");
    Handle(PhotinoMessageType::READY);
    const auto sent = window.SentMessages();
    // Four messages: with a file present, one success line takes the place of the two hint lines.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].Message, "Konfigurationsdatei erfolgreich geladen: " + (base / "config.json").string());
    EXPECT_EQ(sent[1].MessageType, PhotinoMessageType::VERSION);
    // The content is sent reformatted with two-space indentation, not as the file's raw text.
    EXPECT_EQ(sent[2].Message, "{\n  \"ClassicUOLauncherPath\": \"cuo\",\n  \"UltimaOnlinePath\": \"uo\"\n}");
}

TEST_F(LauncherServiceTest, ReadyWithAConfigurationFileNestedTooDeeplyKeepsTheDefaults) {
    // 100 000 nested brackets go past the reader's 64-level limit, so loading fails and the
    // default configuration is sent instead.
    base.WriteFile("config.json",
                   R"({"UltimaOnlinePath":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    Handle(PhotinoMessageType::READY);
    const auto sent = window.SentMessages();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_THAT(
        sent[0].Message.value_or(""),
        testing::StartsWith("Fehler beim Laden der Konfiguration: Das JSON ist tiefer als 64 Ebenen"));
    EXPECT_EQ(sent[3].Message, state::ConfigurationService(base.Path(), {}).GetJson());
}

TEST_F(LauncherServiceTest, ConfigurationWithRelativeFoldersCreatesThemBelowTheBaseDirectory) {
    const TempFolder elsewhere;
    const auto previous = std::filesystem::current_path();
    // With the working directory moved elsewhere, a relative path resolved against it would appear
    // there instead of below the base.
    std::filesystem::current_path(elsewhere.Path());
    Configure(R"({"ClassicUOLauncherPath":"spiel/cuo","UltimaOnlinePath":"spiel/uo"})");
    std::filesystem::current_path(previous);

    EXPECT_TRUE(std::filesystem::is_directory(base / "spiel" / "cuo"));
    EXPECT_TRUE(std::filesystem::is_directory(base / "spiel" / "uo"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "spiel"));
    const auto sent = window.SentMessages();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].Message, "Der Pfad zu ClassicUO Launcher '" + (base.Path() / "spiel/cuo").string() +
                                   "' existiert noch nicht und wurde angelegt.");
    EXPECT_EQ(sent[1].Message, "Der Pfad zu Ultima Online '" + (base.Path() / "spiel/uo").string() +
                                   "' existiert noch nicht und wurde angelegt.");
    EXPECT_EQ(sent[2].Message, "Konfiguration gespeichert");
    EXPECT_EQ(sent[3].MessageType, PhotinoMessageType::CONFIGURATION);
    // The relative paths are stored as the page sent them.
    EXPECT_EQ(sent[3].Message, base.ReadFile("config.json"));
    EXPECT_EQ(service.Configuration().Current().UltimaOnlinePath, "spiel/uo");
}

TEST_F(LauncherServiceTest, ConfigurationRefusalsStoreNothing) {
    base.WriteFile("ein-file", "x");
    struct Case {
        const char* name;
        std::optional<std::string> message;
        std::string line;
    };
    // A missing text and JSON null both count as transport errors, while an empty string and a
    // null path both count as an empty path.
    const std::vector<Case> cases = {
        {"no message", std::nullopt, "Fehler bei der internen Übermittlung der Konfiguration. Bitte melden!"},
        {"JSON null", "null", "Fehler bei der internen Übermittlung der Konfiguration. Bitte melden!"},
        {"empty launcher path", R"({"ClassicUOLauncherPath":"","UltimaOnlinePath":"nicht-angelegt"})",
         "Der Pfad zu ClassicUO Launcher darf nicht leer sein!"},
        {"null client path", R"({"ClassicUOLauncherPath":"cuo","UltimaOnlinePath":null})",
         "Der Pfad zu Ultima Online darf nicht leer sein!"},
        {"file in place of a folder", R"({"ClassicUOLauncherPath":"cuo","UltimaOnlinePath":"ein-file"})",
         "Der Pfad zu Ultima Online '" + (base.Path() / "ein-file").string() +
             "' muss auf ein Verzeichnis zeigen!"},
    };
    for (const auto& [name, message, line] : cases) {
        FakeWindow page;
        service.HandleUiMessage(page, PhotinoMessage{PhotinoMessageType::CONFIGURATION, {}, {}, message});
        const auto lines = page.SentLines();
        ASSERT_FALSE(lines.empty()) << name;
        EXPECT_EQ(lines.back(), line) << name;
        EXPECT_EQ(page.SentMessages().back().MessageType, PhotinoMessageType::MESSAGE) << name;
        // No refusal writes config.json.
        EXPECT_FALSE(std::filesystem::exists(base / "config.json")) << name;
    }
    // The empty launcher path stopped before the client path was looked at.
    EXPECT_FALSE(std::filesystem::exists(base / "nicht-angelegt"));
    // The launcher folder was checked (and created) before the client path was refused.
    EXPECT_TRUE(std::filesystem::is_directory(base / "cuo"));
}

TEST_F(LauncherServiceTest, FoldersUnsafeToManageAreRefusedAndTheOldConfigurationStays) {
    // A valid configuration is saved first; each refused case must leave its text and client path
    // unchanged.
    Configure(R"({"ClassicUOLauncherPath":"cuo","UltimaOnlinePath":"uo"})");
    const std::string saved = base.ReadFile("config.json");
    const auto home = platform::HomeFolders();
    ASSERT_FALSE(home.empty());
    const auto inBase = [&](const std::string& path) { return (base.Path() / path).string(); };
    // The root in this system's absolute form: "/", or a drive's such as "C:\\".
    const auto root = platform::Utf8FromPath(base.Path().root_path());
    struct Case {
        std::string launcherPath;
        std::string clientPath;
        std::string line;
    };
    // Refused folders: the base itself, given as '.' or as an absolute path; a parent of it; the
    // filesystem root; the user's home; and a launcher path that resolves back to the base
    // ('uo/..'). Relative paths are reported resolved against the base.
    const std::vector<Case> cases = {
        {"cuo", ".",
         "Der Pfad zu Ultima Online '" + inBase(".") + "' darf nicht der Ordner des Launchers sein!"},
        {"cuo", base.Path().string(),
         "Der Pfad zu Ultima Online '" + base.Path().string() +
             "' darf nicht der Ordner des Launchers sein!"},
        {"cuo", "..",
         "Der Pfad zu Ultima Online '" + inBase("..") + "' darf nicht den Ordner des Launchers enthalten!"},
        {"cuo", root,
         "Der Pfad zu Ultima Online '" + root + "' darf nicht das Wurzelverzeichnis des Dateisystems sein!"},
        {"cuo", home.front().string(),
         "Der Pfad zu Ultima Online '" + home.front().string() + "' darf nicht dein Benutzerordner sein!"},
        {"uo/..", "uo",
         "Der Pfad zu ClassicUO Launcher '" + inBase("uo/..") +
             "' darf nicht der Ordner des Launchers sein!"},
    };
    for (const auto& [launcherPath, clientPath, line] : cases) {
        FakeWindow page;
        service.HandleUiMessage(page, PhotinoMessage{PhotinoMessageType::CONFIGURATION,
                                                     {},
                                                     {},
                                                     ConfigurationText(launcherPath, clientPath)});
        EXPECT_EQ(page.SentLines().back(), line) << clientPath;
        EXPECT_EQ(base.ReadFile("config.json"), saved) << clientPath;
        EXPECT_EQ(service.Configuration().Current().UltimaOnlinePath, "uo") << clientPath;
    }
}

TEST_F(LauncherServiceTest, UnreadableConfigurationTextFailsTheMessage) {
    // An unknown extra key and broken syntax both throw out of HandleUiMessage instead of
    // producing a line, and neither writes the file nor creates the folder 'a'.
    for (const std::string text :
         {R"({"ClassicUOLauncherPath":"a","UltimaOnlinePath":"b","Extra":1})", "{kaputt"}) {
        EXPECT_THROW(Configure(text), json::JsonReadError) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(base / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(base / "a"));
}

TEST_F(LauncherServiceTest, AbsoluteFolderIsUsedAsItIs) {
    const TempFolder games;
    const auto cuo = (games.Path() / "cuo").string();
    const auto uo = (games.Path() / "uo").string();
    // Only the client folder exists beforehand, so only the launcher folder is reported as
    // created.
    std::filesystem::create_directories(uo);
    Configure(ConfigurationText(cuo, uo));
    EXPECT_THAT(window.SentLines(), ElementsAre("Der Pfad zu ClassicUO Launcher '" + cuo +
                                                    "' existiert noch nicht und wurde angelegt.",
                                                "Konfiguration gespeichert"));
    // An absolute client path is returned unchanged.
    EXPECT_EQ(service.Configuration().getUOPath(), uo);
}

} // namespace
} // namespace launcher::app
