/*
 * Tests FindUnsafeFolder, which takes a folder, the launcher's base directory and a list of home
 * folders. It returns the kind of unsafe folder matched, or nullopt. The unsafe cases are the file
 * system root, a home folder, the base directory and any folder holding it. Each is reached
 * directly, with trailing separators, "." or "..", or through a symbolic link. Folders beside or
 * below them are accepted.
 */
#include "state/FolderSafety.h"

#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace launcher::state {
namespace {

TEST(FolderSafety, RefusesTheRootTheHomeTheLaunchersFolderAndWhatHoldsIt) {
    if (!testkit::CanMakeSymbolicLinks()) {
        GTEST_SKIP() << testkit::kNoSymbolicLinks;
    }
    const testkit::TempFolder temporary;
    const auto base = temporary / "launcher";
    const auto home = temporary / "home";
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(home / "Spiele");
    std::filesystem::create_directory_symlink(home, temporary / "zuhause");
    std::filesystem::create_directory_symlink(temporary.Path(), temporary / "oben");
    // "/nirgends" does not exist; a missing home in the list must not disturb the other cases.
    const std::vector<std::filesystem::path> homes = {"/nirgends", home};

    struct Case {
        std::filesystem::path folder;
        std::optional<UnsafeFolder> expected;
    };
    // "launcher-client" starts with the text of base's path yet is accepted, so containment goes
    // by whole path components.
    const std::vector<Case> cases = {
        {"/", UnsafeFolder::FileSystemRoot},
        {"/tmp/..", UnsafeFolder::FileSystemRoot},
        {home, UnsafeFolder::HomeFolder},
        {home / "", UnsafeFolder::HomeFolder},
        {temporary / "zuhause", UnsafeFolder::HomeFolder},
        {base, UnsafeFolder::BaseDirectory},
        {base / ".", UnsafeFolder::BaseDirectory},
        {base / "neu" / "..", UnsafeFolder::BaseDirectory},
        {temporary.Path(), UnsafeFolder::ContainsBaseDirectory},
        {temporary / "oben", UnsafeFolder::ContainsBaseDirectory},
        {base / "Varnholm" / "client", std::nullopt},
        {temporary / "launcher-client", std::nullopt},
        {home / "Spiele", std::nullopt},
    };
    for (const auto& [folder, expected] : cases) {
        EXPECT_EQ(FindUnsafeFolder(folder, base, homes), expected) << folder;
    }
}

} // namespace
} // namespace launcher::state
