// The swap's moves on their own: once begun they run to their end, and an installation that its owner does
// not keep (the launcher stops before the new one starts) is taken back whole.

#include "update/LauncherSwap.h"

#include "SwapMomentText.h"
#include "UpdateTestSupport.h"
#include "platform/FileHandle.h"
#include "testkit/FileSystemProbes.h"
#include "update/InterruptedUpdate.h"
#include "update/StagingFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const std::string& kLauncher = test::kLauncher;

const FileTree kRunning{{kLauncher, "Launcher 1"},
                        {"RODazuvavi.bak", "Launcher 0"},
                        {test::NativeLibrary(), "Bibliothek 1"},
                        {"wwwroot/index.html", "Seite 1"},
                        {"wwwroot/app.js", "Skript 1"}};
const FileTree kStaged{
    {kLauncher, "Launcher 2"}, {"wwwroot/index.html", "Seite 2"}, {"wwwroot/neu/bild.png", "Bild"}};

class LauncherSwapTest : public ::testing::Test {
protected:
    LauncherSwapTest() { test::WriteTree(base_.Path(), kRunning); }

    fs::path Base() const { return base_.Path(); }

    testkit::TempFolder base_;
};

TEST_F(LauncherSwapTest, AnInstallationThatIsNotKeptIsTakenBackWhole) {
    {
        StagingFolder staging(Base());
        test::WriteTree(staging.NewFiles(), kStaged);
        LauncherSwap swap(Base(), staging);
        swap.Install();
        EXPECT_EQ(testkit::ReadWholeFile(Base() / kLauncher), "Launcher 2");
    }

    EXPECT_EQ(test::ReadTree(Base()), kRunning);
    EXPECT_THAT(test::Entries(Base()),
                UnorderedElementsAre(test::NativeLibrary(), kLauncher, "RODazuvavi.bak", "wwwroot"));
    EXPECT_THAT(test::Entries(Base() / "wwwroot"), ElementsAre("app.js", "index.html"));
}

TEST_F(LauncherSwapTest, AKeptInstallationStaysWithTheRunningFilesUnderTheirBackupNames) {
    {
        StagingFolder staging(Base());
        test::WriteTree(staging.NewFiles(), kStaged);
        LauncherSwap swap(Base(), staging);
        swap.Install();
        swap.Keep();
    }

    EXPECT_EQ(test::ReadTree(Base()), (FileTree{{kLauncher, "Launcher 2"},
                                                {"RODazuvavi.bak", "Launcher 1"},
                                                {"Photino.Native.bak", "Bibliothek 1"},
                                                {"wwwroot/index.html", "Seite 2"},
                                                {"wwwroot/app.js", "Skript 1"},
                                                {"wwwroot/neu/bild.png", "Bild"}}));
    EXPECT_FALSE(platform::AreOneFile(Base() / kLauncher, Base() / "RODazuvavi.bak"));
}

// A move of the undo that cannot be made, because something stands in the way of its take-back (a
// folder with a file in it: no rename replaces that, not even for root).
struct BlockedTakeBack {
    std::string name;
    std::string move;     // the move whose take-back is blocked (SwapMomentText.h)
    std::string obstacle; // the folder put in its way just before
};

class BlockedUndoTest : public LauncherSwapTest, public ::testing::WithParamInterface<BlockedTakeBack> {
protected:
    void PutObstacle(const SwapMoment& moment) const {
        if (moment.phase == SwapPhase::Undoing && moment.move && !moment.made &&
            test::MoveText(*moment.move) == GetParam().move) {
            test::WriteTree(Base() / GetParam().obstacle, {{"im-Weg", "x"}});
        }
    }
};

// The undo goes on with a warning; what it could not take back stays in the staging folder with the record
// of its moves, and the next start finishes the job once the obstacle is gone.
TEST_P(BlockedUndoTest, TheNextStartFinishesWhatTheUndoLeft) {
    std::vector<std::string> warnings;
    {
        StagingFolder staging(Base());
        test::WriteTree(staging.NewFiles(), kStaged);
        LauncherSwap swap(Base(), staging, [this](const SwapMoment& moment) { PutObstacle(moment); });
        swap.Install();
        warnings = swap.Undo();
    }
    EXPECT_THAT(warnings, Contains(StartsWith("Warnung: Konnte ")));
    EXPECT_TRUE(fs::exists(StagingFolder::JournalIn(Base())));

    fs::remove_all(Base() / GetParam().obstacle);
    RepairInterruptedUpdate(Base());

    EXPECT_EQ(test::ReadTree(Base()), kRunning);
    EXPECT_THAT(test::Entries(Base()),
                UnorderedElementsAre(test::NativeLibrary(), kLauncher, "RODazuvavi.bak", "wwwroot"));
    EXPECT_THAT(test::Entries(Base() / "wwwroot"), ElementsAre("app.js", "index.html"));
}

const std::string kAside = ".RODazuvavi-update/replaced/1/";
const std::string kNew = ".RODazuvavi-update/new/";

INSTANTIATE_TEST_SUITE_P(
    Obstacles, BlockedUndoTest,
    ::testing::Values(
        // The running page, set aside, cannot go back to its name.
        BlockedTakeBack{"SetAsidePage", "Rename wwwroot/index.html -> " + kAside + "wwwroot/index.html",
                        "wwwroot/index.html"},
        // An earlier update's backup, set aside, cannot go back.
        BlockedTakeBack{"SetAsideOlderBackup", "Rename RODazuvavi.bak -> " + kAside + "RODazuvavi.bak",
                        "RODazuvavi.bak"},
        // The native library stays under its backup name.
        BlockedTakeBack{"BackedUpLibrary", "Rename " + test::NativeLibrary() + " -> Photino.Native.bak",
                        test::NativeLibrary()},
        // The new page cannot leave: the running page, set aside for it, waits until it has.
        BlockedTakeBack{"NewPage", "Rename " + kNew + "wwwroot/index.html -> wwwroot/index.html",
                        kNew + "wwwroot/index.html"}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace launcher::update
