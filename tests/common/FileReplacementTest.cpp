/*
 * Exercises ReplaceFile and FileReplacement, which write new content into a temporary file in the
 * target's folder and put it in the target's place only on Commit. Tests cover exact content and
 * permission bits, leftovers of earlier runs, failures that must leave the old target and the
 * folder listing as they were, streamed writes, deferred durability flushed by one SyncFileSystem,
 * close-on-exec, writers of one target taking turns, and refusing to write through or commit
 * anything that someone else put at the temporary names. Folder contents are compared before and
 * after via testkit::Entries, and FileSizeLimit provokes write failures where the platform offers
 * it.
 */
#include "common/FileReplacement.h"

#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testkit::Entries;
using testkit::FileSizeLimit;
using testkit::FolderWithVictimOutside;
using testkit::TempFolder;

#ifdef _WIN32
// Skip reasons for the tests that cannot run on Windows.
constexpr const char* kNoModeBits = "Windows files have no POSIX mode bits and no umask";
constexpr const char* kNoDescriptorTable =
    "Windows has no /proc/self/fd; the starter's handle list keeps files from children";
#else
// The entry of this process's descriptor table that leads into folder, if any.
std::optional<int> DescriptorInto(const std::filesystem::path& folder) {
    // canonical resolves links in the temp folder's path so it matches the fully resolved targets
    // shown under /proc/self/fd; the trailing slash keeps a sibling folder sharing the prefix from
    // matching.
    const auto prefix = std::filesystem::canonical(folder).string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // Read with an error code because a descriptor can be closed between listing and reading,
        // and such entries are just skipped.
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with(prefix)) {
            // The entry's file name is the descriptor number; the first match is returned.
            return std::stoi(entry.path().filename().string());
        }
    }
    return std::nullopt;
}
#endif

// Each case gets a fresh folder, and afterwards the target must be its only entry, so no temporary
// file may remain after success; the second case also shows that 4096 old bytes are truncated, not
// overwritten in place.
TEST(ReplaceFile, TargetHoldsExactlyTheNewContent) {
    struct Case {
        const char* name;
        std::optional<std::string> old;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"new file", std::nullopt, "{\"a\": 1}"},
        {"shorter than the old file", std::string(4096, 'x'), "short"},
        {"empty", "old", ""},
        {"binary with NUL bytes", "old", std::string("a\0b\r\n\xff", 6)},
        {"larger than one write", "old", std::string(3 * 1024 * 1024, 'z')},
    };
    for (const auto& testCase : cases) {
        const TempFolder folder;
        if (testCase.old) {
            folder.WriteFile("target", *testCase.old);
        }
        ReplaceFile(folder / "target", testCase.content);
        EXPECT_EQ(folder.ReadFile("target"), testCase.content) << testCase.name;
        EXPECT_EQ(Entries(folder.Path()), std::set<std::string>{"target"}) << testCase.name;
    }
}

TEST(ReplaceFile, PermissionBitsAreExactlyTheGivenOnes) {
#ifdef _WIN32
    GTEST_SKIP() << kNoModeBits;
#else
    const TempFolder folder;
    // With umask 027 the call without permissions yields 0666 with the mask's bits cleared, 0640,
    // while the given 0755 stays 0755 instead of 0750, so explicit permissions bypass the umask;
    // the process-wide mask is restored right after the three writes.
    const mode_t previousMask = ::umask(027);
    ReplaceFile(folder / "plain", "x");
    ReplaceFile(folder / "program", "x", std::filesystem::perms(0755));
    ReplaceFile(folder / "private", "x",
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::umask(previousMask);

    const auto mode = [&folder](const char* name) {
        return std::filesystem::status(folder / name).permissions();
    };
    EXPECT_EQ(mode("plain"), std::filesystem::perms(0640));
    EXPECT_EQ(mode("program"), std::filesystem::perms(0755));
    EXPECT_EQ(mode("private"), std::filesystem::perms(0600));
#endif
}

TEST(ReplaceFile, StaleEntriesOfEarlierRunsDoNotBlock) {
    const TempFolder folder;
    folder.WriteFile("config.json", "old");
    // The fixed name of an earlier writer, as a folder that cannot be replaced or removed.
    folder.WriteFile("config.json.tmp/inside", "x");

    // An earlier run with this process id may have left the very names this writer tries next, as
    // files or folders. The name of an abandoned replacement shows the naming.
    std::string observed;
    {
        // Constructed and destroyed without Commit; while it exists its temporary is the only
        // entry besides the two planted ones, which is how its name is captured.
        const FileReplacement abandoned(folder / "config.json");
        for (const auto& name : Entries(folder.Path())) {
            if (name != "config.json" && name != "config.json.tmp") {
                observed = name;
            }
        }
    }
    // The name is a dot, the target's name, two decimal numbers joined by '-', then ".tmp"; the
    // number after the last '-' is treated as a counter.
    ASSERT_TRUE(std::regex_match(observed, std::regex(R"(\.config\.json\.[0-9]+-[0-9]+\.tmp)"))) << observed;
    const auto counterStart = observed.rfind('-') + 1;
    const auto counter = std::stoull(observed.substr(counterStart));
    const auto stem = observed.substr(0, counterStart);
    // Occupies the next ten names, counter + 1 as a file, counter + 2 as a folder and so on
    // alternating, so the writer must skip both kinds.
    for (unsigned long long next = counter + 1; next <= counter + 10; ++next) {
        const auto name = stem + std::to_string(next) + ".tmp";
        if ((next - counter) % 2 == 0) {
            folder.WriteFile(name + "/inside", "stale folder");
        } else {
            folder.WriteFile(name, "stale file");
        }
    }
    const auto before = Entries(folder.Path());

    // The writer has to get past every taken name and leave neither the stale entries changed nor
    // a temporary of its own behind.
    ReplaceFile(folder / "config.json", "new");

    EXPECT_EQ(folder.ReadFile("config.json"), "new");
    EXPECT_EQ(Entries(folder.Path()), before) << "stale entries are left as they are, nothing is added";
    // The stale file at counter + 1 must keep its content, so the writer did not reuse that name.
    EXPECT_EQ(folder.ReadFile(stem + std::to_string(counter + 1) + ".tmp"), "stale file");
}

// Cases: missing parent folder, a target that is a non-empty folder, and 64 KiB written under a
// file size limit of 1024 bytes; in each, path1 of the error must be the target and what() must
// quote it.
TEST(ReplaceFile, FailureLeavesTheOldTargetAndNoTemporaryFile) {
    struct Case {
        const char* name;
        std::string target;
        std::function<void(const TempFolder&)> prepare;
        std::size_t contentSize;
        bool limitFileSize;
    };
    const std::vector<Case> cases = {
        {"folder missing", "missing/config.json", [](const TempFolder&) {}, 10, false},
        {"target is a folder with content", "config.json",
         [](const TempFolder& folder) { folder.WriteFile("config.json/inside", "kept"); }, 10, false},
        {"write fails half way", "config.json",
         [](const TempFolder& folder) { folder.WriteFile("config.json", "old content"); }, 64 * 1024, true},
    };
    bool caseLeftOut = false;
    for (const auto& testCase : cases) {
        if (testCase.limitFileSize && !FileSizeLimit::kAvailable) {
            caseLeftOut = true;
            continue;
        }
        const TempFolder folder;
        testCase.prepare(folder);
        const auto before = Entries(folder.Path());
        // Old content is read only when the target is a plain file; otherwise there is nothing to
        // compare.
        const auto oldContent = std::filesystem::is_regular_file(folder / testCase.target)
                                    ? folder.ReadFile(testCase.target)
                                    : "";
        const auto target = folder / testCase.target;
        try {
            // The limit is scoped to the try block, so it is lifted before the checks and before
            // the folder is removed.
            std::optional<FileSizeLimit> limit;
            if (testCase.limitFileSize) {
                limit.emplace(1024);
            }
            ReplaceFile(target, std::string(testCase.contentSize, 'n'));
            ADD_FAILURE() << testCase.name << ": no failure";
        } catch (const std::filesystem::filesystem_error& error) {
            EXPECT_EQ(error.path1(), target) << testCase.name;
            EXPECT_THAT(error.what(), HasSubstr("'" + target.string() + "'")) << testCase.name;
        }
        EXPECT_EQ(Entries(folder.Path()), before) << testCase.name;
        if (std::filesystem::is_regular_file(target)) {
            EXPECT_EQ(folder.ReadFile(testCase.target), oldContent) << testCase.name;
        }
    }
    // Skipping after the loop keeps the other cases' results while still reporting the one left
    // out.
    if (caseLeftOut) {
        GTEST_SKIP() << "\"write fails half way\" left out: " << FileSizeLimit::kUnavailable;
    }
}

// Before Commit the target keeps "old" and an empty chunk adds nothing; after Commit both Write
// and Commit throw logic_error and leave the target alone.
TEST(FileReplacement, StreamedChunksReplaceTheTargetOnlyOnCommit) {
    const TempFolder folder;
    folder.WriteFile("client.bin", "old");
    FileReplacement replacement(folder / "client.bin");
    replacement.Write(std::string_view("first "));
    replacement.Write(std::string_view(""));
    replacement.Write(std::string_view("second"));
    EXPECT_EQ(folder.ReadFile("client.bin"), "old");

    replacement.Commit();

    EXPECT_EQ(folder.ReadFile("client.bin"), "first second");
    EXPECT_EQ(Entries(folder.Path()), std::set<std::string>{"client.bin"});
    EXPECT_THROW(replacement.Write(std::string_view("late")), std::logic_error);
    EXPECT_THROW(replacement.Commit(), std::logic_error);
    EXPECT_EQ(folder.ReadFile("client.bin"), "first second");
}

// One replacement of an existing and one of a new file, both deferred, then a single
// SyncFileSystem on the folder; a missing path makes that call throw.
TEST(FileReplacement, DeferredDurabilityReplacesTheSameWayAndOneSyncFlushesTheBatch) {
    const TempFolder folder;
    folder.WriteFile("a.mul", "old");
    for (const std::string name : {"a.mul", "b.mul"}) {
        FileReplacement replacement(folder / name, std::nullopt, Durability::Deferred);
        replacement.Write(std::string_view("new " + name));
        replacement.Commit();
    }
    EXPECT_NO_THROW(SyncFileSystem(folder.Path()));
    EXPECT_EQ(folder.ReadFile("a.mul"), "new a.mul");
    EXPECT_EQ(folder.ReadFile("b.mul"), "new b.mul");
    EXPECT_EQ(Entries(folder.Path()), (std::set<std::string>{"a.mul", "b.mul"}));
    EXPECT_THROW(SyncFileSystem(folder / "missing"), std::filesystem::filesystem_error);
}

// Runs with and without an existing target; when both objects leave scope without Commit, the
// listing must equal the one taken before.
TEST(FileReplacement, WithoutCommitTheTargetStaysAndTheTemporaryFileGoes) {
    for (const bool targetExists : {true, false}) {
        const TempFolder folder;
        if (targetExists) {
            folder.WriteFile("client.bin", "old");
        }
        const auto before = Entries(folder.Path());
        {
            FileReplacement replacement(folder / "client.bin");
            replacement.Write(std::string_view("never committed"));
            FileReplacement moved(std::move(replacement)); // the moved-from one owns nothing any more
        }
        EXPECT_EQ(Entries(folder.Path()), before) << targetExists;
        if (targetExists) {
            EXPECT_EQ(folder.ReadFile("client.bin"), "old");
        }
    }
}

// A chunk failing under the 1024-byte limit after 512 bytes were written must remove the temporary
// file at once, before destruction, and leave the object unable to commit.
TEST(FileReplacement, FailedChunkRemovesTheTemporaryFile) {
    if (!FileSizeLimit::kAvailable) {
        GTEST_SKIP() << FileSizeLimit::kUnavailable;
    }
    const TempFolder folder;
    folder.WriteFile("client.bin", "old");
    FileReplacement replacement(folder / "client.bin");
    replacement.Write(std::string(512, 'a'));
    {
        const FileSizeLimit limit(1024);
        EXPECT_THROW(replacement.Write(std::string(4096, 'b')), std::filesystem::filesystem_error);
    }
    EXPECT_EQ(Entries(folder.Path()), std::set<std::string>{"client.bin"});
    EXPECT_THROW(replacement.Commit(), std::logic_error);
    EXPECT_EQ(folder.ReadFile("client.bin"), "old");
}

// The first descriptor found leading into the folder must carry FD_CLOEXEC, so it is not passed on
// across exec.
TEST(FileReplacement, TemporaryFileIsClosedOnExec) {
#ifdef _WIN32
    GTEST_SKIP() << kNoDescriptorTable;
#else
    const TempFolder folder;
    const FileReplacement replacement(folder / "client.bin");
    const auto descriptor = DescriptorInto(folder.Path());
    ASSERT_TRUE(descriptor);
    EXPECT_TRUE(::fcntl(*descriptor, F_GETFD) & FD_CLOEXEC);
#endif
}

// The open download holds the target; the same file reached through "sub/../." and through a
// linked folder must block in ReplaceFile, where still waiting after 200 ms counts as blocking,
// while a writer of another file must finish within 60 seconds.
TEST(FileReplacement, WritersOfOneTargetTakeTurns) {
    if (!testkit::CanMakeSymbolicLinks()) {
        GTEST_SKIP() << testkit::kNoSymbolicLinks;
    }
    const TempFolder folder;
    std::filesystem::create_directory(folder / "sub");
    std::filesystem::create_directory_symlink(folder.Path(), folder / "linked");
    FileReplacement download(folder / "client.bin");
    download.Write(std::string_view("downloaded"));

    // The same target spelled differently or reached through a linked folder must wait for the open
    // replacement...
    const std::vector<std::filesystem::path> spellings = {folder.Path() / "sub" / ".." / "." / "client.bin",
                                                          folder.Path() / "linked" / "client.bin"};
    std::vector<std::future<void>> others;
    for (const auto& spelling : spellings) {
        // The path is captured by value because the thread may outlive the loop iteration.
        others.push_back(std::async(std::launch::async, [spelling] { ReplaceFile(spelling, "afterwards"); }));
    }
    for (std::size_t index = 0; index < others.size(); ++index) {
        EXPECT_EQ(others[index].wait_for(200ms), std::future_status::timeout)
            << spellings[index] << " did not wait for the open replacement";
    }
    // ...while another target does not.
    auto unrelated = std::async(std::launch::async, [&folder] { ReplaceFile(folder / "other.bin", "x"); });
    EXPECT_EQ(unrelated.wait_for(std::chrono::seconds(60)), std::future_status::ready);

    download.Commit();
    for (auto& other : others) {
        // get waits for each blocked writer and rethrows any exception it raised; both write the
        // same text, so their order does not matter.
        other.get();
    }
    EXPECT_EQ(folder.ReadFile("client.bin"), "afterwards");
}

// The content of a plain file, or what is there instead.
std::string PlainFileContent(const std::filesystem::path& path) {
    // symlink_status does not follow a link, so a link to a plain file reports "<no plain file>"
    // instead of its target's content.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) {
        return "<no plain file>";
    }
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Someone who can write the folder may have put something else at a part's name. Whatever it is, the
// writer starts from nothing, writes only into a file of its own and removes no more than the name.
TEST(FileReplacement, APartThatIsNoPlainFileIsDiscardedAndNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& part, const std::filesystem::path& victim)> plant;
        // A folder at the part's name may hold the player's files: it is left as it is.
        bool partStays;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file outside",
         [](const auto& part, const auto& victim) { std::filesystem::create_symlink(victim, part); }, false},
        {"symbolic link to a missing file outside",
         [](const auto& part, const auto& victim) {
             std::filesystem::create_symlink(victim.parent_path() / "neu.txt", part);
         },
         false},
        {"hard link of a file outside",
         [](const auto& part, const auto& victim) { std::filesystem::create_hard_link(victim, part); },
         false},
#ifndef _WIN32
        {"named pipe", [](const auto& part, const auto&) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); },
         false},
#endif
        {"folder",
         [](const auto& part, const auto&) { std::filesystem::create_directories(part / "inside"); }, true},
    };
    std::string leftOut;
    for (const auto& testCase : cases) {
        const FolderWithVictimOutside place;
        const auto part = place.folder / ".a.mul.0123456789abcdef.part";
        // A plant the system refuses, such as a symbolic link without privilege, is recorded and
        // skipped instead of failing the test.
        try {
            testCase.plant(part, place.victim);
        } catch (const std::filesystem::filesystem_error& error) {
            leftOut += std::string(" ") + testCase.name + " (" + error.what() + ")";
            continue;
        }

        try {
            FileReplacement replacement(place.folder / "a.mul", part, std::nullopt, Durability::EachFile);
            // Size 0 shows that whatever was at the part's name is not taken as content already
            // written.
            EXPECT_EQ(replacement.Size(), 0U) << testCase.name;
            replacement.Write(std::string_view("neu"));
            replacement.Commit();
        } catch (const std::exception& error) {
            ADD_FAILURE() << testCase.name << ": " << error.what();
        }

        EXPECT_EQ(PlainFileContent(place.folder / "a.mul"), "neu") << testCase.name;
        // Outside() equal to Untouched() shows the victim beyond the folder kept its content and
        // nothing was added there.
        EXPECT_EQ(place.Outside(), FolderWithVictimOutside::Untouched()) << testCase.name;
        // Only the target may remain, plus the planted folder in the case where partStays is set.
        std::set<std::string> expected = {"a.mul"};
        if (testCase.partStays) {
            expected.insert(part.filename().string());
        }
        EXPECT_EQ(Entries(place.folder.Path()), expected) << testCase.name;
    }
    if (!leftOut.empty()) {
        GTEST_SKIP() << "This system does not let the test plant:" << leftOut;
    }
}

// Someone swaps the temporary file for something else before the writer commits: the target never
// becomes what they put there.
TEST(FileReplacement, ATemporaryFileThatIsNoLongerTheWritersOwnNeverReplacesTheTarget) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& victim)> swap;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file outside",
         [](const auto& temporary, const auto& victim) {
             std::filesystem::create_symlink(victim, temporary);
         }},
        {"another plain file",
         [](const auto& temporary, const auto&) { std::ofstream(temporary) << "fremd"; }},
    };
    std::string leftOut;
    for (const auto& testCase : cases) {
        const FolderWithVictimOutside place;
        place.folder.WriteFile("a.mul", "alt");
        FileReplacement replacement(place.folder / "a.mul");
        replacement.Write(std::string_view("neu"));
        auto names = Entries(place.folder.Path());
        names.erase("a.mul");
        ASSERT_EQ(names.size(), 1U);
        // The temporary is found as the only entry besides the target, removed, and then replaced
        // at the same name by the planted entry.
        const auto temporary = place.folder / *names.begin();
        std::filesystem::remove(temporary);
        try {
            testCase.swap(temporary, place.victim);
        } catch (const std::filesystem::filesystem_error& error) {
            leftOut += std::string(" ") + testCase.name + " (" + error.what() + ")";
            continue;
        }

        // Commit must detect that the file at the temporary name is not the one it wrote and
        // throw, so the target keeps "alt".
        EXPECT_THROW(replacement.Commit(), std::filesystem::filesystem_error) << testCase.name;

        EXPECT_EQ(PlainFileContent(place.folder / "a.mul"), "alt") << testCase.name;
        EXPECT_EQ(place.Outside(), FolderWithVictimOutside::Untouched()) << testCase.name;
    }
    if (!leftOut.empty()) {
        GTEST_SKIP() << "This system does not let the test plant:" << leftOut;
    }
}

} // namespace
} // namespace launcher
