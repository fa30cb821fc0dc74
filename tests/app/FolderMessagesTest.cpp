// The folder messages of the settings: the folder dialog, the file manager and the full paths.

#include "AppTestSupport.h"
#include "platform/PathText.h"
#include "process/ChildPrograms.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::app {
namespace {

using process::testsupport::BecomesTrueInTime;
using process::testsupport::WriteShellScript;
using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;
using testing::ElementsAre;
using testing::IsEmpty;
using testkit::FakeWindow;
using testkit::TempFolder;

// Field codes of the page: the launcher folder and the client folder; the tests show 0, 3 and a
// missing field as unknown.
constexpr std::int32_t kLauncherField = 1;
constexpr std::int32_t kClientField = 2;

class FolderMessagesTest : public test::LauncherFixture {
protected:
    // The arguments are placed in PhotinoMessage in the order type, field, number, text; only
    // FULLPATH requests use the number.
    void Handle(FakeWindow& page, PhotinoMessageType type, std::optional<std::int32_t> field,
                std::optional<std::string> text, std::optional<std::int32_t> number = std::nullopt) {
        service.HandleUiMessage(page, PhotinoMessage{type, field, number, std::move(text)});
    }
    // Both paths are pasted into the JSON text as they are, so they must need no JSON escaping;
    // the save is confirmed by a line sent to a throwaway page.
    void Configure(const std::string& launcherPath, const std::string& clientPath) {
        FakeWindow page;
        service.HandleUiMessage(page, PhotinoMessage{PhotinoMessageType::CONFIGURATION,
                                                     {},
                                                     {},
                                                     R"({"ClassicUOLauncherPath":")" + launcherPath +
                                                         R"(","UltimaOnlinePath":")" + clientPath + R"("})"});
        ASSERT_THAT(page.SentLines(), testing::Contains("Konfiguration gespeichert"));
    }
};

TEST_F(FolderMessagesTest, SelectFolderOpensTheDialogWhereTheFieldPointsAndSendsBackTheAnswer) {
    // The folder must exist so that dialogs for "./Varnholm" and for paths below it can start
    // there.
    std::filesystem::create_directories(base / "Varnholm");
    const TempFolder games;
    const std::filesystem::path chosen = games / "Ultima Online Classic";
    Configure("./Varnholm", "./Varnholm");
    struct Case {
        std::string name;
        std::int32_t field;
        std::optional<std::string> text;
        std::optional<std::filesystem::path> answer;
        std::string title;
        std::filesystem::path startFolder;
    };
    const std::string launcherTitle = "Ordner des ClassicUO Launchers wählen";
    const std::string clientTitle = "Ordner des Ultima Online Clients wählen";
    // A relative text resolves below the base directory; a folder not made yet starts at its
    // nearest existing parent (base/Varnholm for "./Varnholm/client/neu"); an empty field starts
    // at the base directory; no text at all uses the stored folder.
    const std::vector<Case> cases = {
        {"relative folder", kLauncherField, "./Varnholm", chosen, launcherTitle, base / "Varnholm"},
        {"folder still to be made", kClientField, "./Varnholm/client/neu", std::nullopt, clientTitle,
         base / "Varnholm"},
        {"absolute folder", kClientField, games.Path().string(), chosen, clientTitle, games.Path()},
        {"empty field", kLauncherField, "", std::nullopt, launcherTitle, base.Path()},
        {"no text: the stored folder", kClientField, std::nullopt, chosen, clientTitle, base / "Varnholm"},
    };
    for (const auto& [name, field, text, answer, title, startFolder] : cases) {
        FakeWindow page;
        page.AnswerFolderDialogsWith(answer);
        Handle(page, PhotinoMessageType::SELECTFOLDER, field, text);

        EXPECT_THAT(page.FolderDialogs(), ElementsAre(FakeWindow::FolderDialog{title, startFolder})) << name;
        // A cancelled dialog (no answer) is sent back as a SELECTFOLDER message without text.
        const std::optional<std::string> sentPath = answer ? std::optional(answer->string()) : std::nullopt;
        EXPECT_THAT(page.SentMessages(), ElementsAre(PhotinoMessage{PhotinoMessageType::SELECTFOLDER, field,
                                                                    std::nullopt, sentPath}))
            << name;
    }
    // Nothing is stored before the page saves.
    EXPECT_EQ(service.Configuration().Current().ClassicUOLauncherPath, "./Varnholm");
    EXPECT_EQ(service.Configuration().Current().UltimaOnlinePath, "./Varnholm");
}

TEST_F(FolderMessagesTest, AFolderWhoseNameIsNotUtf8IsRefusedWithALine) {
    // The dialog's answer is a folder below the base directory whose name cannot become UTF-8
    // text.
    window.AnswerFolderDialogsWith(base.Path() / test::NameBeyondUtf8());
    Handle(window, PhotinoMessageType::SELECTFOLDER, kClientField, "");
    const auto sent = window.SentMessages();
    // The player gets a line first, then a SELECTFOLDER answer without text, as if the dialog had
    // been cancelled.
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].Message, "Der Name des gewählten Ordners enthält Zeichen, die der Launcher nicht "
                               "übernehmen kann. Bitte wähle einen anderen Ordner.");
    EXPECT_EQ(sent[1],
              (PhotinoMessage{PhotinoMessageType::SELECTFOLDER, kClientField, std::nullopt, std::nullopt}));
}

TEST_F(FolderMessagesTest, FullPathResolvesTheTextBelowTheBaseDirectory) {
    // The root in this system's absolute form: "/", or a drive's such as "C:\\".
    const auto root = platform::Utf8FromPath(base.Path().root_path());
    // The text is resolved without touching the disk: "." and ".." parts are folded away, a
    // relative text is taken below the base directory, a trailing "/" stays as an empty last part,
    // and an empty text gets no path.
    struct Case {
        std::string text;
        std::optional<std::string> fullPath;
    };
    const std::vector<Case> cases = {
        {"./Varnholm/client", (base / "Varnholm" / "client").string()},
        {"Varnholm", (base / "Varnholm").string()},
        {"../Spiele/./Ultima Online", (base.Path().parent_path() / "Spiele" / "Ultima Online").string()},
        {root + "spiele/alt/../Ultima Online/",
         platform::Utf8FromPath(base.Path().root_path() / "spiele" / "Ultima Online" / "")},
        {"", std::nullopt},
    };
    // Each request carries a fresh number that its answer must echo, so the page can pair answers
    // with requests.
    std::int32_t number = 0;
    for (const auto& [text, fullPath] : cases) {
        for (const std::int32_t field : {kLauncherField, kClientField}) {
            FakeWindow page;
            Handle(page, PhotinoMessageType::FULLPATH, field, text, ++number);
            EXPECT_THAT(page.SentMessages(),
                        ElementsAre(PhotinoMessage{PhotinoMessageType::FULLPATH, field, number, fullPath}))
                << text;
        }
    }
    // Resolving "./Varnholm/client" and "Varnholm" made no folder.
    EXPECT_FALSE(std::filesystem::exists(base / "Varnholm"));
}

TEST_F(FolderMessagesTest, AFieldThatDoesNotExistIsALine) {
    // For each of the three folder messages, a field of 0, of 3 or none at all gets one line
    // naming the code (empty when none), and no dialog is opened.
    for (const auto type :
         {PhotinoMessageType::SELECTFOLDER, PhotinoMessageType::OPENFOLDER, PhotinoMessageType::FULLPATH}) {
        for (const std::optional<std::int32_t> field : {std::optional<std::int32_t>(0), {3}, {}}) {
            FakeWindow page;
            Handle(page, type, field, "./Varnholm");
            const std::string code = field ? std::to_string(*field) : "";
            EXPECT_THAT(page.SentLines(),
                        ElementsAre("Unbekanntes Ordnerfeld '" + code + "'. Bitte melden!"));
            EXPECT_THAT(page.FolderDialogs(), IsEmpty());
        }
    }
}

// Sets PATH for this process, so that programs started afterwards are looked up there; elsewhere
// than Windows an existing value is overwritten.
void SetSearchPath(const std::string& value) {
#ifdef _WIN32
    _putenv_s("PATH", value.c_str());
#else
    setenv("PATH", value.c_str(), 1);
#endif
}

// A stand-in file manager first in PATH: every start appends its arguments, each in brackets, as one
// line to "opened" beside it.
class OpenFolderTest : public FolderMessagesTest {
protected:
    OpenFolderTest() : previousPath_(std::getenv("PATH")) {
        // printf writes each argument in its own brackets, and echo ends the line; the path of
        // "opened" is single-quoted for the shell.
        WriteShellScript(tools_ / "xdg-open", "printf '[%s]' \"$@\" >> '" + Opened().string() +
                                                  "'\necho >> '" + Opened().string() + "'");
        SetSearchPath(tools_.Path().string() + ":" + previousPath_);
    }
    ~OpenFolderTest() override { SetSearchPath(previousPath_); }

    // The constructor has already written the script before SetUp runs, so only the tests are
    // skipped.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "the stand-in file manager is a shell script named xdg-open; Windows opens folders "
                        "with explorer.exe, which a script cannot stand in for";
#endif
    }

    std::filesystem::path Opened() const {
        return tools_ / "opened";
    }

    // The lines of the stand-in once it has written as many; nothing when it does not in time.
    std::vector<std::string> AwaitOpened(std::size_t lines) const {
        std::vector<std::string> opened;
        // Each poll clears and rereads the whole file, so the result is the lines seen at the last
        // poll; when time runs out these may be fewer than asked for, and the caller's expectation
        // then fails.
        BecomesTrueInTime([&] {
            opened.clear();
            std::istringstream content(std::filesystem::exists(Opened()) ? testkit::ReadWholeFile(Opened())
                                                                         : "");
            for (std::string line; std::getline(content, line);) {
                opened.push_back(line);
            }
            return opened.size() >= lines;
        });
        return opened;
    }

    TempFolder tools_;
    const std::string previousPath_;
};

TEST_F(OpenFolderTest, TheFileManagerGetsExactlyTheStoredFolderAsItsOneArgument) {
    const TempFolder games;
    // The quote and "$HOME" show whether the path reaches the file manager as one unexpanded
    // argument: each bracket pair in "opened" is one argument.
    const auto client = games / "Ultima Online 'Classic' $HOME";
    // Saving makes missing folders, so both folders exist by the time they are opened.
    Configure("./Spiele/Varnholm Launcher", client.string());

    FakeWindow page;
    Handle(page, PhotinoMessageType::OPENFOLDER, kLauncherField, "./Spiele/Varnholm Launcher");
    // The stored relative path reaches the file manager as the full path below the base directory.
    EXPECT_THAT(AwaitOpened(1), ElementsAre("[" + (base / "Spiele" / "Varnholm Launcher").string() + "]"));
    // The same folder written another way is the stored one.
    Handle(page, PhotinoMessageType::OPENFOLDER, kClientField, client.string() + "/./");
    EXPECT_THAT(AwaitOpened(2), ElementsAre("[" + (base / "Spiele" / "Varnholm Launcher").string() + "]",
                                            "[" + client.string() + "]"));
    // An open that works sends the page no text.
    EXPECT_THAT(page.SentTexts(), IsEmpty());
}

TEST_F(OpenFolderTest, WhatCannotBeOpenedIsALineAndStartsNothing) {
    Configure("Varnholm", "Varnholm/client");
    // Saving made this folder; it is removed to get the missing-folder case.
    std::filesystem::remove(base / "Varnholm" / "client");
    base.WriteFile("Varnholm/Datei", "kein Ordner");
    const auto client = (base / "Varnholm" / "client").string();
    struct Case {
        std::string name;
        std::int32_t field;
        std::string text;
        std::string line;
    };
    // A text that differs from the stored value, even an empty one, counts as unsaved, and nothing
    // is opened.
    const std::vector<Case> cases = {
        {"missing folder", kClientField, "Varnholm/client",
         "Der Ordner für Ultima Online '" + client + "' existiert nicht. Beim Speichern wird er angelegt."},
        {"edited on the page, not saved", kLauncherField, "Woanders",
         "Der Ordner für ClassicUO Launcher ist noch nicht gespeichert. Bitte zuerst „Speichern“ drücken."},
        {"emptied on the page", kLauncherField, "",
         "Der Ordner für ClassicUO Launcher ist noch nicht gespeichert. Bitte zuerst „Speichern“ drücken."},
    };
    for (const auto& [name, field, text, line] : cases) {
        FakeWindow page;
        Handle(page, PhotinoMessageType::OPENFOLDER, field, text);
        EXPECT_THAT(page.SentLines(), ElementsAre(line)) << name;
    }
    // A file where the stored folder should be: hand-edited, since saving refuses it.
    base.WriteFile("config.json", R"({"ClassicUOLauncherPath":"Varnholm/Datei","UltimaOnlinePath":"x"})");
    FakeWindow loaded;
    // Loading with a throwaway window takes the hand-written config.json into the service,
    // skipping the checks that saving makes.
    ASSERT_TRUE(service.Configuration().Load(loaded));
    FakeWindow page;
    Handle(page, PhotinoMessageType::OPENFOLDER, kLauncherField, "Varnholm/Datei");
    EXPECT_THAT(page.SentLines(),
                ElementsAre("Der Pfad zu ClassicUO Launcher '" + (base / "Varnholm" / "Datei").string() +
                            "' muss auf ein Verzeichnis zeigen!"));

    // An opener started for any of them would have written before this one.
    base.WriteFile("config.json", R"({"ClassicUOLauncherPath":"Varnholm","UltimaOnlinePath":"x"})");
    ASSERT_TRUE(service.Configuration().Load(loaded));
    Handle(page, PhotinoMessageType::OPENFOLDER, kLauncherField, "Varnholm");
    EXPECT_THAT(AwaitOpened(1), ElementsAre("[" + (base / "Varnholm").string() + "]"));
}

TEST_F(OpenFolderTest, AFileManagerThatCannotStartIsALine) {
    // Saving makes the folder, so the failure can only come from the file manager.
    Configure("Varnholm", "Varnholm/client");
    std::filesystem::remove(tools_ / "xdg-open");
    const TempFolder empty;
    SetSearchPath(empty.Path().string());

    Handle(window, PhotinoMessageType::OPENFOLDER, kLauncherField, "Varnholm");
    // The start failure is reported to the page as one line that begins with this text.
    EXPECT_THAT(window.SentLines(),
                ElementsAre(testing::StartsWith("Der Dateimanager konnte nicht gestartet werden: ")));
}

} // namespace
} // namespace launcher::app
