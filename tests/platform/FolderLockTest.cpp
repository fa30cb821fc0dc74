// The lock a run holds on a folder, by a file in it that a second launcher finds locked.

#include "platform/FolderLock.h"

#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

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
        {"named pipe", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    for (const auto& testCase : cases) {
        const testkit::FolderWithVictimOutside place;
        const auto lock = place.folder / ".rodazuvavi-abgleich.lock";
        testCase.plant(lock, place.victim);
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
}

} // namespace
} // namespace launcher::platform
