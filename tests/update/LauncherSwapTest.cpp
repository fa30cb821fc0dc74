// The swap's moves on their own: once begun they run to their end, and an installation that its owner does
// not keep (the launcher stops before the new one starts) is taken back whole.

#include "update/LauncherSwap.h"

#include "UpdateTestSupport.h"
#include "testkit/FileSystemProbes.h"
#include "update/StagingFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;

const FileTree kRunning{{"RODazuvavi", "Launcher 1"},
                        {"RODazuvavi.bak", "Launcher 0"},
                        {"Photino.Native.so", "Bibliothek 1"},
                        {"wwwroot/index.html", "Seite 1"},
                        {"wwwroot/app.js", "Skript 1"}};
const FileTree kStaged{
    {"RODazuvavi", "Launcher 2"}, {"wwwroot/index.html", "Seite 2"}, {"wwwroot/neu/bild.png", "Bild"}};

class LauncherSwapTest : public ::testing::Test {
protected:
    LauncherSwapTest() { test::WriteTree(base_.Path(), kRunning); }

    fs::path Base() const { return base_.Path(); }

    testkit::TempFolder base_;
};

TEST_F(LauncherSwapTest, AnInstallationThatIsNotKeptIsTakenBackWhole) {
    {
        const StagingFolder staging(Base());
        test::WriteTree(staging.NewFiles(), kStaged);
        LauncherSwap swap(Base(), staging);
        swap.Install();
        EXPECT_EQ(testkit::ReadWholeFile(Base() / "RODazuvavi"), "Launcher 2");
    }

    EXPECT_EQ(test::ReadTree(Base()), kRunning);
    EXPECT_THAT(testkit::Entries(Base()),
                ElementsAre("Photino.Native.so", "RODazuvavi", "RODazuvavi.bak", "wwwroot"));
    EXPECT_THAT(testkit::Entries(Base() / "wwwroot"), ElementsAre("app.js", "index.html"));
}

TEST_F(LauncherSwapTest, AKeptInstallationStaysWithTheRunningFilesUnderTheirBackupNames) {
    {
        const StagingFolder staging(Base());
        test::WriteTree(staging.NewFiles(), kStaged);
        LauncherSwap swap(Base(), staging);
        swap.Install();
        swap.Keep();
    }

    EXPECT_EQ(test::ReadTree(Base()), (FileTree{{"RODazuvavi", "Launcher 2"},
                                                {"RODazuvavi.bak", "Launcher 1"},
                                                {"Photino.Native.bak", "Bibliothek 1"},
                                                {"wwwroot/index.html", "Seite 2"},
                                                {"wwwroot/app.js", "Skript 1"},
                                                {"wwwroot/neu/bild.png", "Bild"}}));
    EXPECT_FALSE(fs::equivalent(Base() / "RODazuvavi", Base() / "RODazuvavi.bak"));
}

} // namespace
} // namespace launcher::update
