// The file operations of the platform seam: the mode of a launcher, a backup that keeps the file in place
// until its replacement arrives, and a file mapped into memory.

#include "platform/Files.h"

#include "platform/MappedFile.h"
#include "testkit/TempFolder.h"

#include <gtest/gtest.h>

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;

std::string Text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(FilesTest, MakeExecutableGivesTheModeOfAProgramWhateverItHad) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no mode bits that let a file run: any file of a program may";
#endif
    const testkit::TempFolder folder;
    for (const auto mode : {fs::perms(0600), fs::perms(0644), fs::perms(0777), fs::perms(0100)}) {
        folder.WriteFile("program", "#!/bin/sh\n");
        fs::permissions(folder / "program", mode);

        MakeExecutable(folder / "program");

        EXPECT_EQ(fs::status(folder / "program").permissions(), fs::perms(0755)) << static_cast<int>(mode);
    }
}

// Between the backup and the rename of the new file, the file is never missing; the rename replaces it
// and the backup keeps the old content.
TEST(FilesTest, ABackupBeforeReplacementKeepsTheFileUntilTheNewOneReplacesIt) {
    const testkit::TempFolder folder;
    folder.WriteFile("RODazuvavi", "alt");
    folder.WriteFile("neu", "neu");

    BackUpBeforeReplacement(folder / "RODazuvavi", folder / "RODazuvavi.bak");

#ifdef _WIN32
    // The running program's file cannot be replaced there, only renamed: it is gone until the new one comes.
    EXPECT_FALSE(fs::exists(folder / "RODazuvavi"));
#else
    EXPECT_EQ(folder.ReadFile("RODazuvavi"), "alt");
#endif
    fs::rename(folder / "neu", folder / "RODazuvavi");
    EXPECT_EQ(folder.ReadFile("RODazuvavi"), "neu");
    EXPECT_EQ(folder.ReadFile("RODazuvavi.bak"), "alt");
}

TEST(MappedFileTest, ShowsTheFilesBytes) {
    const testkit::TempFolder folder;
    std::string content(3 * 4096 + 17, '\0');
    for (std::size_t index = 0; index < content.size(); ++index) {
        content[index] = static_cast<char>(index * 7);
    }
    folder.WriteFile("archive", content);
    folder.WriteFile("empty", "");

    EXPECT_EQ(Text(MappedFile(folder / "archive").Bytes()), content);
    EXPECT_TRUE(MappedFile(folder / "empty").Bytes().empty());
    EXPECT_THROW(MappedFile(folder / "missing"), fs::filesystem_error);
}

} // namespace
} // namespace launcher::platform
