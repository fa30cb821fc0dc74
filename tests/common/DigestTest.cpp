/*
 * Checks FileDigest with SHA-1: the lower-case hex digest for files of several sizes, that the
 * optional counter grows by exactly the bytes read, that a file without write permission can still
 * be digested, and that a missing file raises std::filesystem::filesystem_error naming its path.
 * Each test writes its files into a fresh testkit::TempFolder.
 */
#include "common/Digest.h"

#include "testkit/TempFolder.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace launcher {
namespace {

// name doubles as the gtest parameter name through the lambda at the instantiation, so it may hold
// only letters, digits and underscores.
struct FileDigestCase {
    std::string name;
    std::string content;
    std::string expected;
};

void PrintTo(const FileDigestCase& digestCase, std::ostream* out) {
    *out << digestCase.name;
}

class FileDigestOfContent : public ::testing::TestWithParam<FileDigestCase> {};

// Each file is digested twice, once without a counter and once with one starting at 7; the final
// check shows the function adds to the counter instead of overwriting it, e.g. 7 + 2097153 =
// 2097160 for the largest case.
TEST_P(FileDigestOfContent, IsTheSha1InLowerCaseHexAndCountsEveryByteRead) {
    testkit::TempFolder folder;
    folder.WriteFile("datei", GetParam().content);
    std::uint64_t bytesRead = 7; // added to, never reset

    EXPECT_EQ(FileDigest(DigestAlgorithm::Sha1, folder / "datei"), GetParam().expected);
    EXPECT_EQ(FileDigest(DigestAlgorithm::Sha1, folder / "datei", bytesRead), GetParam().expected);
    EXPECT_EQ(bytesRead, 7 + GetParam().content.size());
}

INSTANTIATE_TEST_SUITE_P(
    Contents, FileDigestOfContent,
    ::testing::Values(FileDigestCase{"Empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                      FileDigestCase{"Abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      FileDigestCase{"MillionA", std::string(1'000'000, 'a'),
                                     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
                      // Several reads of the 1 MiB buffer, the last one of a single byte.
                      FileDigestCase{"TwoBuffersAndOneByte", std::string(2 * 1024 * 1024 + 1, 'a'),
                                     "1033e05a22abcf83bc135a7fd16adf6b4ed51e1e"}),
    [](const auto& info) { return info.param.name; });

constexpr std::string_view kSha1OfAbc = "a9993e364706816aba3e25717850c26c9cd0d89d";

// Clears every write bit, so the digest succeeds only if FileDigest opens the file for reading
// alone.
TEST(FileDigestOfGameFiles, AReadOnlyFileIsRead) {
    testkit::TempFolder folder;
    folder.WriteFile("verdata.mul", "abc");
    const auto file = folder / "verdata.mul";
    namespace fs = std::filesystem;
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
#ifdef _WIN32
    // The read-only attribute holds for every user: an open for writing fails here for anyone.
    EXPECT_EQ(FileDigest(DigestAlgorithm::Sha1, file), kSha1OfAbc);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add); // so the folder can go
#else
    // For a user other than root the plain call already proves the point; root ignores permission
    // bits, so the check then runs in a child that first becomes another user.
    if (::geteuid() != 0) {
        EXPECT_EQ(FileDigest(DigestAlgorithm::Sha1, file), kSha1OfAbc);
        return;
    }
    // Root may open any file for writing; as an ordinary user an open for writing fails on this file.
    fs::permissions(folder.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // The threadsafe style runs the death test in a freshly executed copy of the test binary
    // instead of a plain fork; exit code 2 means switching user failed, 1 a wrong digest, and only
    // 0 passes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr gid_t kNobody = 65534;
            if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
                ::_exit(2);
            }
            ::_exit(FileDigest(DigestAlgorithm::Sha1, file) == kSha1OfAbc ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

// The failure must come as filesystem_error carrying the missing path and the "no such file"
// condition.
TEST(FileDigestOfGameFiles, AMissingFileFailsNamingIt) {
    testkit::TempFolder folder;
    const auto missing = folder / "fehlt.mul";
    try {
        FileDigest(DigestAlgorithm::Sha1, missing);
        FAIL() << "no failure";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.path1(), missing);
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

} // namespace
} // namespace launcher
