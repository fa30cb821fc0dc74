// The lock a run holds on a folder, by a file in it that a second launcher finds locked.

#include "platform/FolderLock.h"

#include "PlatformTestSupport.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

// Whoever can write the folder may have put something at the lock's name. The lock is never taken
// through it: nothing outside the folder is made or changed, and what is there stays.
TEST(FolderLock, ANameThatLeadsToNoPlainFileIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& victim)> plant;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a missing file outside",
         [](const auto& lock, const auto& victim) {
             fs::create_symlink(victim.parent_path() / "fremd.lock", lock);
         }},
        {"symbolic link to a file outside",
         [](const auto& lock, const auto& victim) { fs::create_symlink(victim, lock); }},
        {"symbolic link to a folder outside",
         [](const auto& lock, const auto& victim) {
             fs::create_directory_symlink(victim.parent_path(), lock);
         }},
        {"folder", [](const auto& lock, const auto&) { fs::create_directories(lock / "inside"); }},
#ifndef _WIN32
        // Windows has no named pipes in a folder.
        {"named pipe", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
#endif
    };
    std::string notMade;
    for (const auto& testCase : cases) {
        const testkit::FolderWithVictimOutside place;
        const auto lock = place.folder / ".rodazuvavi-abgleich.lock";
        try {
            testCase.plant(lock, place.victim);
        } catch (const fs::filesystem_error& error) {
            // Windows lets only some processes make symbolic links.
            notMade += std::string(" ") + testCase.name + " (" + error.what() + ");";
            continue;
        }
        const auto planted = fs::symlink_status(lock).type();

        try {
            const auto held = TryLockFile(lock);
            ADD_FAILURE() << testCase.name << ": the lock was " << (held ? "taken" : "said to be held");
        } catch (const LockFileNotPlainError& error) {
            EXPECT_EQ(error.path1(), lock) << testCase.name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << testCase.name << ": " << error.what();
        }

        EXPECT_EQ(place.Outside(), testkit::FolderWithVictimOutside::Untouched()) << testCase.name;
        EXPECT_EQ(fs::symlink_status(lock).type(), planted) << testCase.name;
    }
    if (!notMade.empty()) {
        GTEST_SKIP() << "This system does not let the test make:" << notMade;
    }
}

// The holder removes the lock file as it lets go, so the client folder keeps no file of the launcher's,
// and the next run makes a fresh one that it can lock.
TEST(FolderLock, LettingGoLeavesNoLockFileBehind) {
    const testkit::TempFolder folder;
    const auto lock = folder.Path() / ".rodazuvavi-abgleich.lock";
    for (const char* run : {"first", "next"}) {
        {
            const auto held = TryLockFile(lock);
            ASSERT_NE(held, nullptr) << run;
            EXPECT_TRUE(fs::is_regular_file(lock)) << run;
            EXPECT_EQ(TryLockFile(lock), nullptr) << run << ": taken twice";
        }
        EXPECT_FALSE(fs::exists(lock)) << run << ": the lock file stayed";
    }
}

// A second launcher is a second process: the stand-in takes or finds the lock as that one would.
class FolderLockBetweenProcesses : public testing::Test {
protected:
    // Starts the stand-in on the lock file; it holds what it took until release exists, then ends.
    std::pair<ChildProcess, testsupport::ProbeReport> OtherProcess(const std::string& name) const {
        const auto report = folder_ / (name + "-report");
        const testsupport::ScopedProbe probe(
            {.report = report, .waitFor = folder_ / (name + "-release"), .lock = lockFile_});
        auto child = StartProcess({.program = testsupport::ProbeProgram()});
        auto received = testsupport::AwaitProbeReport(report);
        if (!received || !received->locked) {
            Release(name);
            throw std::runtime_error("the stand-in did not report on the lock");
        }
        return {std::move(child), *received};
    }
    void Release(const std::string& name) const { std::ofstream{folder_ / (name + "-release")}; }

    testkit::TempFolder folder_;
    const fs::path lockFile_ = folder_ / ".rodazuvavi-abgleich.lock";
};

TEST_F(FolderLockBetweenProcesses, ALockHeldByAnotherProcessIsFoundHeldUntilItEnds) {
    auto [other, report] = OtherProcess("first");
    EXPECT_EQ(report.locked, true);

    EXPECT_EQ(TryLockFile(lockFile_), nullptr) << "taken while the other process holds it";

    Release("first");
    ASSERT_EQ(other.WaitFor(testsupport::kPatience), 0);
    EXPECT_NE(TryLockFile(lockFile_), nullptr) << "still held after the other process ended";
}

TEST_F(FolderLockBetweenProcesses, AnotherProcessFindsTheLockOfThisOneHeld) {
    const auto held = TryLockFile(lockFile_);
    ASSERT_NE(held, nullptr);

    auto [other, report] = OtherProcess("second");
    Release("second");

    EXPECT_EQ(report.locked, false);
    EXPECT_EQ(other.WaitFor(testsupport::kPatience), 0);
}

} // namespace
} // namespace launcher::platform
