#include "state/ConfigurationService.h"

#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace launcher::state {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testkit::FakeWindow;
using testkit::TempFolder;

constexpr const char* kDefaultsJson = "{\n"
                                      "  \"ClassicUOLauncherPath\": \"./Varnholm\",\n"
                                      "  \"UltimaOnlinePath\": \"./Varnholm/client\"\n"
                                      "}";

TEST(ConfigurationLoad, MissingFileKeepsDefaultsAndSaysSo) {
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    FakeWindow window;
    EXPECT_FALSE(service.Load(window));
    EXPECT_EQ(window.SentLines(), std::vector<std::string>{"Konfigurationsdatei existiert noch nicht"});
    EXPECT_EQ(service.GetJson(), kDefaultsJson);
    EXPECT_FALSE(std::filesystem::exists(base / "config.json"));
}

TEST(ConfigurationLoad, FileContents) {
    struct Case {
        const char* name;
        std::string content;
        bool loaded;
        LauncherConfig expected;
    };
    const LauncherConfig defaults;
    const std::vector<Case> cases = {
        {"both members",
         R"({"ClassicUOLauncherPath":"/opt/cuo","UltimaOnlinePath":"/games/uo"})",
         true,
         {"/opt/cuo", "/games/uo"}},
        {"any letter case", R"({"classicuolauncherpath":"a","ULTIMAONLINEPATH":"b"})", true, {"a", "b"}},
        {"partial file keeps the other default",
         R"({"UltimaOnlinePath":"uo"})",
         true,
         {defaults.ClassicUOLauncherPath, "uo"}},
        {"byte order mark",
         "\xEF\xBB\xBF{\"UltimaOnlinePath\":\"uo\"}",
         true,
         {defaults.ClassicUOLauncherPath, "uo"}},
        {"null member", R"({"UltimaOnlinePath":null})", true, {defaults.ClassicUOLauncherPath, std::nullopt}},
        {"JSON null keeps the current record", "null", true, defaults},
        {"syntax error", R"({"UltimaOnlinePath": "uo")", false, defaults},
        {"extra member", R"({"UltimaOnlinePath":"uo","Theme":"dark"})", false, defaults},
        {"wrong kind", R"({"UltimaOnlinePath":5})", false, defaults},
        {"empty file", "", false, defaults},
    };
    for (const auto& testCase : cases) {
        const TempFolder base;
        base.WriteFile("config.json", testCase.content);
        ConfigurationService service(base.Path(), LauncherConfig{});
        FakeWindow window;
        EXPECT_EQ(service.Load(window), testCase.loaded) << testCase.name;
        EXPECT_EQ(service.Current(), testCase.expected) << testCase.name;
        const auto lines = window.SentLines();
        ASSERT_EQ(lines.size(), 1u) << testCase.name;
        if (testCase.loaded) {
            EXPECT_EQ(lines[0],
                      "Konfigurationsdatei erfolgreich geladen: " + (base / "config.json").string());
        } else {
            EXPECT_THAT(lines[0], StartsWith("Fehler beim Laden der Konfiguration: ")) << testCase.name;
            EXPECT_GT(lines[0].size(), std::string("Fehler beim Laden der Konfiguration: ").size());
        }
    }
}

TEST(ConfigurationSave, FileEqualsGetJsonByteForByte) {
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    service.Save({"C:\\Spiele\\CUO", "Ünïcode/ordner \"x\""});
    EXPECT_EQ(base.ReadFile("config.json"), service.GetJson());
    EXPECT_THAT(service.GetJson(), HasSubstr("\n  \"UltimaOnlinePath\": "));
    EXPECT_EQ(service.GetJson().back(), '}');

    ConfigurationService reloaded(base.Path(), LauncherConfig{});
    FakeWindow window;
    EXPECT_TRUE(reloaded.Load(window));
    EXPECT_EQ(reloaded.Current(), service.Current());
}

TEST(ConfigurationSave, FailedWriteLeavesTheOldFileWhole) {
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    service.Save({"old-cuo", "old-uo"});
    const auto before = base.ReadFile("config.json");
    // A folder where the temporary file would go makes the write fail.
    std::filesystem::create_directory(base / "config.json.tmp");

    EXPECT_ANY_THROW(service.Save({"new-cuo", "new-uo"}));
    EXPECT_EQ(base.ReadFile("config.json"), before);
}

TEST(ConfigurationPaths, RelativeToTheBaseDirectoryNotTheWorkingDirectory) {
    const TempFolder base;
    const TempFolder elsewhere;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.Path());

    ConfigurationService service(base.Path(), LauncherConfig{});
    EXPECT_EQ(service.getUOPath(), (base.Path() / "Varnholm" / "client").string());
    EXPECT_EQ(service.getCUOLauncherPath(), (base.Path() / "Varnholm").string());

    service.Save({"/opt/../opt/cuo", "../sibling/./uo"});
    EXPECT_EQ(service.getCUOLauncherPath(), "/opt/cuo");
    EXPECT_EQ(service.getUOPath(), (base.Path().parent_path() / "sibling" / "uo").string());

    std::filesystem::current_path(previous);
}

} // namespace
} // namespace launcher::state
