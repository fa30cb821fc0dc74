// The player's launcher runs while its files are swapped, as it always does: the update is installed by the
// running launcher, and the repair at a start is made by the launcher that was just started. Windows lets
// nobody replace or remove the file of a running program, only rename it; POSIX systems replace its name.
// Either way the running executable goes to its backup name, the new one takes its place, and a roll-back
// or a repair puts the old one back, all while a launcher runs from those files.

#include "UpdateTestSupport.h"
#include "platform/ProcessStarter.h"
#include "update/InterruptedUpdate.h"
#include "update/StagingFolder.h"

#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;
using ::testing::Optional;
using ::testing::StartsWith;

const std::string kRunningVersion = "1.0.0.0";
const std::string& kLauncher = test::kLauncher;

bool AwaitFile(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(file)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class RunningLauncherTest : public ::testing::Test {
protected:
    ~RunningLauncherTest() override { EndLauncher(); }

    void EndLauncher() {
        std::ofstream(installation.Report() / "quit") << "quit\n";
        if (running_) {
            running_->Wait();
            running_.reset();
        }
    }

    fs::path Base() const { return installation.Base(); }

    // Writes the files and starts the launcher of the base directory, which runs until the test ends.
    void StartLauncherOf(const FileTree& files) {
        test::WriteTree(Base(), files);
        for (const auto& launcher : {kLauncher, std::string("RODazuvavi.bak")}) {
            if (files.contains(launcher)) {
                fs::permissions(Base() / launcher, fs::perms(0755));
            }
        }
        running_.emplace(platform::StartProcess({.program = Base() / kLauncher, .workingDirectory = Base()}));
        ASSERT_TRUE(AwaitFile(installation.Report() / "running"));
    }

    bool LauncherStillRuns() { return !running_->WaitFor(std::chrono::milliseconds(0)).has_value(); }

    test::FakeWebsite website;
    test::Installation installation{website.Settings(kRunningVersion)};

private:
    std::optional<platform::ChildProcess> running_;
};

const std::string kOldLauncher = test::StandInLauncher(kRunningVersion, test::StandIn::Runs);
const std::string kNewLauncher = test::StandInLauncher(test::kNewVersion);

TEST_F(RunningLauncherTest, GoesToItsBackupNameAndTheNewLauncherTakesItsPlace) {
    StartLauncherOf({{kLauncher, kOldLauncher}, {"wwwroot/index.html", "Seite 1"}});
    test::PublishNewLauncher(website, test::Archive({{kLauncher, kNewLauncher, 0100755},
                                                     {"wwwroot/index.html", "Seite 2", 0100644}}));

    EXPECT_EQ(installation.Update(), UpdateOutcome::HandedOver);

    EXPECT_THAT(test::AwaitStartedArguments(installation.Report()),
                Optional(ElementsAre("--updated-from", kRunningVersion, "--no-self-update")));
    EXPECT_EQ(test::ReadTree(Base()), (FileTree{{kLauncher, kNewLauncher},
                                                {"RODazuvavi.bak", kOldLauncher},
                                                {"wwwroot/index.html", "Seite 2"}}));
    EXPECT_TRUE(LauncherStillRuns());
}

TEST_F(RunningLauncherTest, ComesBackUnderItsNameWhenTheSwapFails) {
    // A file where the archive needs a folder: the page's move fails after the launcher's backup.
    const FileTree before{{kLauncher, kOldLauncher}, {"wwwroot", "kein Ordner"}};
    StartLauncherOf(before);
    test::PublishNewLauncher(website, test::Archive({{kLauncher, kNewLauncher, 0100755},
                                                     {"wwwroot/index.html", "Seite 2", 0100644}}));

    EXPECT_EQ(installation.Update(), UpdateOutcome::Stayed);

    EXPECT_THAT(installation.window.SentLines().back(),
                StartsWith("Das Update ist fehlgeschlagen und wurde zurückgenommen: "));
    EXPECT_EQ(test::ReadTree(Base()), before);
    EXPECT_THAT(test::AnsweredVersion(Base() / kLauncher), Optional(kRunningVersion));
    EXPECT_TRUE(LauncherStillRuns());
}

// The installation was cut short after the new launcher was renamed into place, before it was recorded
// as whole: the new launcher that the player starts next puts the old one back while it runs itself.
TEST_F(RunningLauncherTest, ThatTheRepairTakesBackIsRenamedAwayWhileItRuns) {
    const std::string newLauncherRunning = test::StandInLauncher(test::kNewVersion, test::StandIn::Runs);
    const std::string record = R"({"Phase": "Installing", "Moves": [
        {"Kind": "Rename", "From": "RODazuvavi.bak", "To": ".RODazuvavi-update/replaced/1/RODazuvavi.bak"},
        {"Kind": "BackUp", "From": ")" +
                               kLauncher + R"(", "To": "RODazuvavi.bak"},
        {"Kind": "Replace", "From": ".RODazuvavi-update/new/)" +
                               kLauncher + R"(", "To": ")" + kLauncher + R"("}], "Undone": 0})";
    StartLauncherOf({{kLauncher, newLauncherRunning},
                     {"RODazuvavi.bak", kOldLauncher},
                     {".RODazuvavi-update/replaced/1/RODazuvavi.bak", "Launcher 0"},
                     {".RODazuvavi-update/moves.json", record}});

    try {
        RepairInterruptedUpdate(Base());
    } catch (const fs::filesystem_error& error) {
        // Windows keeps the staging folder while it holds the running launcher's file; the next start
        // removes it.
        EXPECT_THAT(error.what(), ::testing::HasSubstr(std::string(kStagingFolderName)));
    }

    const FileTree repaired{{kLauncher, kOldLauncher}, {"RODazuvavi.bak", "Launcher 0"}};
    FileTree left = test::ReadTree(Base());
    std::erase_if(left, [](const auto& file) { return file.first.starts_with(kStagingFolderName); });
    EXPECT_EQ(left, repaired);
    EXPECT_THAT(test::AnsweredVersion(Base() / kLauncher), Optional(kRunningVersion));
    EXPECT_TRUE(LauncherStillRuns());

    EndLauncher();
    RepairInterruptedUpdate(Base());
    EXPECT_EQ(test::ReadTree(Base()), repaired);
}

} // namespace
} // namespace launcher::update
