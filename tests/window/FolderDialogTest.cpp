// The folder dialog of the real window, answered with the keyboard on the test desktop.

#include "Programs.h"
#include "TestDesktop.h"
#include "WindowSession.h"

#include <future>
#include <gtest/gtest.h>

namespace launcher::testkit {
namespace {

using Chosen = std::optional<std::filesystem::path>;

// Polls without waiting: ready only if the window has already set the answer.
bool IsAnswered(std::future<Chosen>& answer) {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(FolderDialogTest, ThePlayersAnswerComesBackWhileTheWindowGoesOn) {
    WindowSession session;
    const auto start = session.folder / "Spiele" / "Ultima Online";
    // The typed folder has blanks and letters outside ASCII, so the answer is checked on such a
    // name coming back through the dialog.
    const auto typed = session.folder / "Andere Spiele" / "Grüße aus Varnholm";
    std::filesystem::create_directories(start);
    std::filesystem::create_directories(typed);
    struct Case {
        std::string name;
        std::optional<std::string> typedFolder; // nothing: cancelled with Escape
        Chosen expected;
    };
    const std::vector<Case> cases = {
        {"confirmed where it opened", "", start},
        {"typed and confirmed", typed.string(), typed},
        {"cancelled", std::nullopt, std::nullopt},
    };
    session.Run([&] {
        const std::string launcherWindow = FindWindowId(WindowSession::title);
        session.WaitForReady();
        for (const auto& [name, typedFolder, expected] : cases) {
            auto answer = session.window.ChooseFolder("Ordner wählen", start);
            const std::string dialog = FindWindowId("Ordner wählen");
            ASSERT_FALSE(dialog.empty()) << name << ": no dialog appeared";
            EXPECT_EQ(TransientParentOf(dialog), launcherWindow) << name;
            // The dialog must carry the modal state, as the transient parent check above ties it
            // to the launcher's window.
            const auto state = RunProgram({"xprop", "-id", dialog, "_NET_WM_STATE"}).output;
            EXPECT_NE(state.find("_NET_WM_STATE_MODAL"), std::string::npos) << name << ": " << state;

            // Nothing waits for the player: the page is served, and a second dialog is refused at once.
            EXPECT_TRUE(session.RoundTrip("while the dialog is open")) << name;
            // With the first dialog open, a second request must come back ready at once with
            // nothing, and leave the first answer pending.
            auto second = session.window.ChooseFolder("Noch ein Ordner", start);
            ASSERT_TRUE(IsAnswered(second)) << name;
            EXPECT_EQ(second.get(), std::nullopt) << name;
            EXPECT_FALSE(IsAnswered(answer)) << name;

            AnswerFolderDialog(dialog, typedFolder);
            // Sixty seconds allows for the dialog's slow reaction to typed keys and Escape on the
            // test desktop.
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
            EXPECT_EQ(answer.get(), expected) << name;
        }
    });
}

TEST(FolderDialogTest, ClosingTheWindowEndsAnOpenDialogWithoutAnAnswer) {
    WindowSession session;
    std::future<Chosen> answer;
    session.Run([&] {
        session.WaitForReady();
        answer = session.window.ChooseFolder("Ordner wählen", session.folder.Path());
        ASSERT_FALSE(FindWindowId("Ordner wählen").empty());
        // The session closes the window once this returns.
    });
    // Closing the window must already have settled the pending answer with nothing and taken the
    // dialog away, so a search for visible windows with that exact name prints nothing.
    ASSERT_TRUE(IsAnswered(answer));
    EXPECT_EQ(answer.get(), std::nullopt);
    const auto dialogs = RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^Ordner wählen$"});
    EXPECT_EQ(dialogs.output, "");
}

} // namespace
} // namespace launcher::testkit
