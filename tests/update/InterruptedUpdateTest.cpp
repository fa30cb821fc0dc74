// A crash, a power cut or a killed launcher in the middle of an update leaves the base directory half
// done. The next start puts it right before its window opens, and a launcher that starts is in place.
// Each case prepares a base directory in one such state, as the installation's moves leave it.

#include "update/InterruptedUpdate.h"

#include "UpdateTestSupport.h"
#include "platform/FolderLock.h"
#include "testkit/FileSystemProbes.h"
#include "update/StagingFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;

const std::string& kLauncher = test::kLauncher;
const std::string kOldLauncher = test::StandInLauncher("1.0.0.0");
const std::string kNewLauncher = test::StandInLauncher("2.0.0.0");
const std::string kOlderBackup = test::StandInLauncher("0.9.0.0");
const std::string kOldPage = "<html>Version 1</html>";
const std::string kNewPage = "<html>Version 2</html>";
const std::string kStaged = ".RODazuvavi-update/new/";
const std::string kBefore = ".RODazuvavi-update/replaced/1/";

struct HalfDoneCase {
    std::string name;
    FileTree left;           // the base directory as the interruption left it
    FileTree repaired;       // and after the next start
    std::string startsAs;    // the version the launcher in place answers then
    bool secondName = false; // RODazuvavi.bak is a second name of the launcher, not a copy
};

class InterruptedUpdateTest : public ::testing::TestWithParam<HalfDoneCase> {
protected:
    void Prepare(const FileTree& files) const {
        test::WriteTree(Base(), files);
        for (const auto& [name, content] : files) {
            if (fs::path(name).filename() == kLauncher || fs::path(name).extension() == ".bak") {
                fs::permissions(Base() / name, fs::perms(0755));
            }
        }
        if (GetParam().secondName) {
            fs::remove(Base() / "RODazuvavi.bak");
            fs::create_hard_link(Base() / kLauncher, Base() / "RODazuvavi.bak");
        }
    }

    fs::path Base() const { return folder_.Path(); }

    testkit::TempFolder folder_;
};

TEST_P(InterruptedUpdateTest, TheNextStartLeavesALauncherThatStarts) {
    Prepare(GetParam().left);

    const auto notes = RepairInterruptedUpdate(Base());

    EXPECT_EQ(test::ReadTree(Base()), GetParam().repaired);
    EXPECT_TRUE(test::IsRunnable(Base() / kLauncher));
    EXPECT_THAT(test::AnsweredVersion(Base() / kLauncher), Optional(GetParam().startsAs));
    EXPECT_THAT(notes, Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(
    States, InterruptedUpdateTest,
    ::testing::Values(
        // Unpacked and being checked: nothing of the running launcher has been touched.
        HalfDoneCase{"WhileUnpacking",
                     {{kLauncher, kOldLauncher},
                      {"wwwroot/index.html", kOldPage},
                      {kStaged + kLauncher, kNewLauncher},
                      {kStaged + "wwwroot/index.html", kNewPage}},
                     {{kLauncher, kOldLauncher}, {"wwwroot/index.html", kOldPage}},
                     "1.0.0.0"},
        // The launcher renamed to its backup (as on Windows, or on a file system without second names),
        // the page already replaced, the new launcher not yet in place.
        HalfDoneCase{
            "BetweenTheBackupAndTheNewLauncher",
            {{"RODazuvavi.bak", kOldLauncher},
             {"wwwroot/index.html", kNewPage},
             {kStaged + kLauncher, kNewLauncher},
             {kBefore + "RODazuvavi.bak", kOlderBackup},
             {kBefore + "wwwroot/index.html", kOldPage}},
            {{kLauncher, kOldLauncher}, {"RODazuvavi.bak", kOlderBackup}, {"wwwroot/index.html", kOldPage}},
            "1.0.0.0"},
        // The launcher's backup made as a second name of it, as on Linux: it never went missing.
        HalfDoneCase{"AfterTheBackupAsASecondName",
                     {{kLauncher, kOldLauncher},
                      {"RODazuvavi.bak", kOldLauncher},
                      {"Photino.Native.bak", "Bibliothek 1"},
                      {kStaged + kLauncher, kNewLauncher},
                      {kBefore + "RODazuvavi.bak", kOlderBackup}},
                     {{kLauncher, kOldLauncher},
                      {"RODazuvavi.bak", kOlderBackup},
                      {test::NativeLibrary(), "Bibliothek 1"}},
                     "1.0.0.0",
                     true},
        // The same, with no backup of an earlier update before.
        HalfDoneCase{"AfterTheFirstBackupAsASecondName",
                     {{kLauncher, kOldLauncher},
                      {"RODazuvavi.bak", kOldLauncher},
                      {kStaged + kLauncher, kNewLauncher}},
                     {{kLauncher, kOldLauncher}},
                     "1.0.0.0",
                     true},
        // The new launcher was in place and started; only the clean-up did not happen.
        HalfDoneCase{
            "AfterTheNewLauncherWasInPlace",
            {{kLauncher, kNewLauncher},
             {"RODazuvavi.bak", kOldLauncher},
             {"wwwroot/index.html", kNewPage},
             {kBefore + "wwwroot/index.html", kOldPage}},
            {{kLauncher, kNewLauncher}, {"RODazuvavi.bak", kOldLauncher}, {"wwwroot/index.html", kNewPage}},
            "2.0.0.0"}),
    [](const auto& info) { return info.param.name; });

TEST(InterruptedUpdateRepairTest, ABaseDirectoryWithoutAnUpdateIsLeftAsItIs) {
    const testkit::TempFolder base;
    const FileTree files{{kLauncher, kOldLauncher}, {"RODazuvavi.bak", kOlderBackup}, {"config.json", "{}"}};
    test::WriteTree(base.Path(), files);

    EXPECT_THAT(RepairInterruptedUpdate(base.Path()), IsEmpty());

    EXPECT_EQ(test::ReadTree(base.Path()), files);
    EXPECT_THAT(test::Entries(base.Path()),
                ::testing::UnorderedElementsAre(kLauncher, "RODazuvavi.bak", "config.json"));
}

// A second launcher of the same folder starts while the first installs an update: it leaves it alone.
TEST(InterruptedUpdateRepairTest, AnUpdateThatAnotherLauncherHoldsIsLeftAlone) {
    const testkit::TempFolder base;
    const FileTree files{{"RODazuvavi.bak", kOldLauncher}, {kStaged + kLauncher, kNewLauncher}};
    test::WriteTree(base.Path(), files);
    auto held = LockForUpdate(base.Path());
    ASSERT_TRUE(held);

    EXPECT_THAT(RepairInterruptedUpdate(base.Path()), IsEmpty());

    held.reset();
    EXPECT_EQ(test::ReadTree(base.Path()), files);
}

// A record of the moves that cannot be trusted is an error, and nothing is moved by it: the backups in the
// staging folder stay for a look by hand.
struct DamagedRecordCase {
    std::string name;
    std::string record;
};

class DamagedRecordTest : public ::testing::TestWithParam<DamagedRecordCase> {};

TEST_P(DamagedRecordTest, IsAnErrorAndMovesNothing) {
    const testkit::TempFolder base;
    const FileTree files{{kLauncher, kNewLauncher},
                         {"RODazuvavi.bak", kOldLauncher},
                         {kBefore + "wwwroot/index.html", kOldPage},
                         {".RODazuvavi-update/moves.json", GetParam().record}};
    test::WriteTree(base.Path(), files);

    EXPECT_THROW(RepairInterruptedUpdate(base.Path()), std::filesystem::filesystem_error);

    EXPECT_EQ(test::ReadTree(base.Path()), files);
}

INSTANTIATE_TEST_SUITE_P(
    Records, DamagedRecordTest,
    ::testing::Values(
        DamagedRecordCase{"CutShort", R"({"Phase": "Undoing", "Moves": [{"Kind": "Rename", "From": "RODa)"},
        DamagedRecordCase{"UnknownMove", R"({"Phase": "Undoing", "Moves": [{"Kind": "Copy", "From": "a",
                                            "To": "b"}], "Undone": 0})"},
        DamagedRecordCase{"MoreUndoneThanMoves", R"({"Phase": "Undoing", "Moves": [], "Undone": 1})"},
        DamagedRecordCase{"PathAboveTheBaseDirectory",
                          R"({"Phase": "Installing", "Moves": [{"Kind": "Rename", "From": "../RODazuvavi",
                              "To": "RODazuvavi"}], "Undone": 0})"},
        DamagedRecordCase{"AbsolutePath", R"({"Phase": "Installing", "Moves": [{"Kind": "Rename",
                                             "From": "/tmp/RODazuvavi", "To": "RODazuvavi"}], "Undone": 0})"}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace launcher::update
