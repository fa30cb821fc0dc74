/*
 * Tests ConfigurationService, which keeps a LauncherConfig as config.json in a base directory. The
 * tests cover what Load sends to a window and when it returns false, and check that Save writes
 * exactly GetJson's text. A failed or crashed save must leave the old file and no new stray
 * entries. Concurrent saves with a reader must never expose a partial file. The path getters must
 * resolve relative entries against the base directory, in UTF-8. The expected lines are the German
 * messages the service sends.
 */
#include "state/ConfigurationService.h"

#include "common/FileReplacement.h"
#include "platform/PathText.h"
#include "testkit/FakeWindow.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <atomic>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace launcher::state {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testkit::Entries;
using testkit::FakeWindow;
using testkit::FileSizeLimit;
using testkit::ReadWholeFile;
using testkit::TempFolder;

// The defaults are joined with the platform's separator, so on Windows the file holds backslashes.
#ifdef _WIN32
constexpr const char* kDefaultsJson = "{\n"
                                      "  \"ClassicUOLauncherPath\": \".\\\\Varnholm\",\n"
                                      "  \"UltimaOnlinePath\": \".\\\\Varnholm\\\\client\"\n"
                                      "}";
// Used to build the expected absolute path in the UTF-8 test, since the service joins paths with
// it.
constexpr char kSeparator = '\\';
// An absolute path of the system, with a step back up in it.
constexpr const char* kAbsoluteWithDetour = "C:\\opt\\..\\opt\\cuo";
// The form getCUOLauncherPath must return after saving kAbsoluteWithDetour: the "..\opt" step is
// folded away.
constexpr const char* kAbsoluteNormal = "C:\\opt\\cuo";
#else
constexpr char kSeparator = '/';
// Two-space indentation and no trailing newline; GetJson must match this byte for byte.
constexpr const char* kDefaultsJson = "{\n"
                                      "  \"ClassicUOLauncherPath\": \"./Varnholm\",\n"
                                      "  \"UltimaOnlinePath\": \"./Varnholm/client\"\n"
                                      "}";
constexpr const char* kAbsoluteWithDetour = "/opt/../opt/cuo";
// "/opt/../opt/cuo" must come back as "/opt/cuo", so absolute entries are normalized too.
constexpr const char* kAbsoluteNormal = "/opt/cuo";
#endif

// Load reports a missing file with one line and false, keeps the constructor's record, and must
// not create the file.
TEST(ConfigurationLoad, MissingFileKeepsDefaultsAndSaysSo) {
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    FakeWindow window;
    EXPECT_FALSE(service.Load(window));
    EXPECT_EQ(window.SentLines(), std::vector<std::string>{"Konfigurationsdatei existiert noch nicht"});
    EXPECT_EQ(service.GetJson(), kDefaultsJson);
    EXPECT_FALSE(std::filesystem::exists(base / "config.json"));
}

// Each case gets a fresh folder and service, and every Load, good or bad, must send exactly one
// line.
TEST(ConfigurationLoad, FileContents) {
    struct Case {
        const char* name;
        std::string content;
        bool loaded;
        LauncherConfig expected;
    };
    // Equal to the LauncherConfig{} each service starts with, so "defaults" here also means
    // "record unchanged".
    const LauncherConfig defaults;
    // Member names match in any letter case and a UTF-8 byte order mark is skipped. A null member
    // clears only that path, while a top-level null changes nothing yet still counts as loaded. An
    // unknown member, a wrong type or an empty file rejects the whole file.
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
            // The failure line must carry a reason after the prefix, not the prefix alone.
            EXPECT_GT(lines[0].size(), std::string("Fehler beim Laden der Konfiguration: ").size());
        }
    }
}

// Backslashes, non-ASCII letters and quotes must survive escaping: the reloaded record equals the
// saved one.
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

// The save must fail as a whole. It throws a filesystem_error naming config.json, keeps the old
// bytes, and removes its partial temporary file, so only config.json remains.
TEST(ConfigurationSave, FailedWriteLeavesTheOldFileWhole) {
    if (!FileSizeLimit::kAvailable) {
        GTEST_SKIP() << FileSizeLimit::kUnavailable;
    }
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    service.Save({"old-cuo", "old-uo"});
    const auto before = base.ReadFile("config.json");
    try {
        // The new record does not fit: the write of the temporary file fails half way.
        const FileSizeLimit limit(16);
        // The new record exceeds 16 bytes, so this Save must throw; reaching the next line is a
        // failure.
        service.Save({"new-cuo", "new-uo"});
        ADD_FAILURE() << "saved beyond the file size limit";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_THAT(error.what(), HasSubstr((base / "config.json").string()));
    }
    EXPECT_EQ(base.ReadFile("config.json"), before);
    EXPECT_EQ(Entries(base.Path()), std::set<std::string>{"config.json"});
}

// Save must work past leftovers: a folder named config.json.tmp with content, plus whatever a save
// interrupted in another process left behind.
TEST(ConfigurationSave, StaleTemporaryEntriesDoNotBlock) {
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    service.Save({"old-cuo", "old-uo"});
    // The name an earlier version always wrote to, left as a folder with content.
    base.WriteFile("config.json.tmp/leftover", "x");
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no fork to leave a half save of this very process behind";
#else
    // What a run that crashed while saving leaves behind: a child process of this test saves half a
    // file and ends without any clean-up.
    const pid_t crashing = fork();
    ASSERT_GE(crashing, 0);
    if (crashing == 0) {
        FileReplacement replacement(base / "config.json");
        replacement.Write(std::string_view("{\"ClassicUOLauncherPath\": \"half"));
        // _exit skips destructors, so the FileReplacement never finishes or cleans up, just as
        // after a crash.
        _exit(0);
    }
    int status = 0;
    // Waiting for the child makes sure its leftovers exist before the folder is listed.
    ASSERT_EQ(waitpid(crashing, &status, 0), crashing);
    const auto leftovers = Entries(base.Path());
    // Proves the child really left an extra entry beyond the planted folder; otherwise the test
    // would check nothing.
    ASSERT_NE(leftovers, (std::set<std::string>{"config.json", "config.json.tmp"}))
        << "the crashed save left no temporary file";

    service.Save({"new-cuo", "new-uo"});

    ConfigurationService reloaded(base.Path(), LauncherConfig{});
    FakeWindow window;
    EXPECT_TRUE(reloaded.Load(window));
    EXPECT_EQ(reloaded.Current(), (LauncherConfig{"new-cuo", "new-uo"}));
    // The later save neither stumbles over the leftovers nor deletes them: the folder holds
    // exactly the same names.
    EXPECT_EQ(Entries(base.Path()), leftovers);
#endif
}

// Four writers save 100 records each while one reader keeps loading; every text the reader sees
// must be one some save wrote, whole.
TEST(ConfigurationSave, OverlappingSavesWithAReader) {
    constexpr int kWriters = 4;
    constexpr int kSavesEach = 100;
    // Padding grows by 7 'x' per save (save 99 gets 693), so records differ in length and a torn
    // read matches no written text.
    const auto configOf = [](int writer, int save) {
        const auto tag = std::to_string(writer) + "-" + std::to_string(save);
        return LauncherConfig{"cuo-" + tag,
                              "uo-" + tag + std::string(static_cast<std::size_t>(save * 7), 'x')};
    };
    std::set<std::string> written;
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int save = 0; save < kSavesEach; ++save) {
            // The reader compares GetJson with these texts, so the test relies on GetJson
            // producing what json::Serialize gives for the same record.
            written.insert(json::Serialize(configOf(writer, save)));
        }
    }
    const TempFolder base;
    ConfigurationService service(base.Path(), LauncherConfig{});
    service.Save(configOf(0, 0));

    std::mutex failuresLock;
    std::vector<std::string> failures;
    const auto fail = [&](std::string failure) {
        const std::scoped_lock lock(failuresLock);
        failures.push_back(std::move(failure));
    };
    // Stops the reader only after all writers are joined; do-while makes it load at least once.
    std::atomic<bool> writing = true;
    // The launcher's own reader, as a READY loads the file while the page's save replaces it: on Windows
    // a reader that keeps the rename out would make the save fail.
    std::thread reader([&] {
        ConfigurationService loading(base.Path(), LauncherConfig{});
        do {
            FakeWindow window;
            if (!loading.Load(window)) {
                fail("load failed: " + window.SentLines().at(0));
            } else if (const auto text = loading.GetJson(); !written.contains(text)) {
                fail("read a file no save wrote: " + text.substr(0, 80));
            }
        } while (writing);
    });
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        // writer is captured by value because the loop variable changes; the rest is shared by
        // reference.
        writers.emplace_back([&, writer] {
            for (int save = 0; save < kSavesEach; ++save) {
                try {
                    service.Save(configOf(writer, save));
                } catch (const std::exception& error) {
                    fail(std::string("save failed: ") + error.what());
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    writing = false;
    reader.join();

    EXPECT_THAT(failures, testing::IsEmpty());
    // The save that came last holds the file, whole, and it is one writer's last save.
    const auto text = base.ReadFile("config.json");
    // GetJson reflects the service's latest save, which must be the one whose file stayed.
    EXPECT_EQ(text, service.GetJson());
    std::set<std::string> lastOfEachWriter;
    for (int writer = 0; writer < kWriters; ++writer) {
        lastOfEachWriter.insert(json::Serialize(configOf(writer, kSavesEach - 1)));
    }
    // Each writer saves in order, so whichever save finished last is some writer's save 99.
    EXPECT_TRUE(lastOfEachWriter.contains(text)) << text;
    EXPECT_EQ(Entries(base.Path()), std::set<std::string>{"config.json"});
}

// A base directory and folders named with letters beyond ASCII and a blank, as a player's are: the file
// is found, named in UTF-8 in the line, keeps the names as UTF-8, and the paths lead to folders of
// exactly those names on disk.
TEST(ConfigurationPaths, NamesBeyondAsciiAndBlanksStayTheirOwn) {
    // Run once with a blank in the folder name and once without, so both forms are tested.
    for (const std::string baseName : {"Spiele-Ärger", "Spiele Ärger"}) {
        const TempFolder parent;
        const auto base = parent / baseName;
        std::filesystem::create_directory(base);
        ConfigurationService service(base, LauncherConfig{});
        service.Save({"Jörg/ClassicUO", "Jörg/Ultima Online"});
        // The file must hold the raw UTF-8 text, not escaped code points.
        EXPECT_THAT(ReadWholeFile(base / "config.json"), HasSubstr("\"Jörg/Ultima Online\"")) << baseName;

        ConfigurationService reloaded(base, LauncherConfig{});
        FakeWindow window;
        EXPECT_TRUE(reloaded.Load(window)) << baseName;
        // Built with Utf8FromPath so the expected line is UTF-8 on every platform.
        EXPECT_THAT(window.SentLines(), testing::ElementsAre("Konfigurationsdatei erfolgreich geladen: " +
                                                             platform::Utf8FromPath(base / "config.json")));
        EXPECT_EQ(reloaded.Current(), (LauncherConfig{"Jörg/ClassicUO", "Jörg/Ultima Online"})) << baseName;

        std::filesystem::create_directories(platform::PathFromUtf8(reloaded.getUOPath()));
        std::filesystem::create_directories(platform::PathFromUtf8(reloaded.getCUOLauncherPath()));
        // Creating the directories from the getters must add nothing next to the base folder, so
        // the names were not mangled into other folders.
        EXPECT_EQ(Entries(parent.Path()), std::set<std::string>{baseName});
        EXPECT_EQ(Entries(base), (std::set<std::string>{"Jörg", "config.json"})) << baseName;
        EXPECT_EQ(Entries(base / platform::PathFromUtf8("Jörg")),
                  (std::set<std::string>{"ClassicUO", "Ultima Online"}))
            << baseName;
        // The relative entry "Jörg/Ultima Online" resolves to an absolute path under the base
        // directory, joined with the platform separator.
        EXPECT_EQ(reloaded.getUOPath(), platform::Utf8FromPath(parent.Path()) + kSeparator + baseName +
                                            kSeparator + "Jörg" + kSeparator + "Ultima Online")
            << baseName;
    }
}

// The working directory is moved elsewhere, so any result under base proves resolution against the
// base directory.
TEST(ConfigurationPaths, RelativeToTheBaseDirectoryNotTheWorkingDirectory) {
    const TempFolder base;
    const TempFolder elsewhere;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere.Path());

    ConfigurationService service(base.Path(), LauncherConfig{});
    // The default "./Varnholm/client" loses its "./" step on resolution.
    EXPECT_EQ(service.getUOPath(), (base.Path() / "Varnholm" / "client").string());
    EXPECT_EQ(service.getCUOLauncherPath(), (base.Path() / "Varnholm").string());

    service.Save({kAbsoluteWithDetour, "../sibling/./uo"});
    EXPECT_EQ(service.getCUOLauncherPath(), kAbsoluteNormal);
    // "../sibling/./uo" resolves one level above base, with "." removed.
    EXPECT_EQ(service.getUOPath(), (base.Path().parent_path() / "sibling" / "uo").string());

    // Restores the working directory so later tests in the process run where they started.
    std::filesystem::current_path(previous);
}

} // namespace
} // namespace launcher::state
