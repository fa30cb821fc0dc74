// The release archives the build makes: what the self-update unpacks over a launcher's base directory.

#include "Programs.h"
#include "testkit/TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <zip.h>

namespace launcher::e2e {
namespace {

namespace fs = std::filesystem;

// Checks each release archive the build makes, for the build's own launcher and for the launchers
// used end to end. ReadArchive opens the zip with libzip's consistency checks and maps every entry
// name to its Unix mode and bytes, and ExpectedPage builds the same kind of map from the page
// folder on disk. The test first takes the executable out of the archive's map, then compares the
// rest with the page exactly. It then unpacks the archive with the system's unzip into a temporary
// base directory and runs the executable with --version, expecting the case's version.
struct ArchivedFile {
    unsigned mode = 0; // the Unix mode recorded for the entry, with the file type bits
    std::string content;
    bool operator==(const ArchivedFile&) const = default;
};

struct ZipCloser {
    // zip_discard frees the handle without writing anything back, which suits an archive opened
    // read-only.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Read with the strict checks the self-update applies: each entry's local header agrees with the central
// directory.
std::map<std::string, ArchivedFile> ReadArchive(const fs::path& file) {
    int error = 0;
    // ZIP_CHECKCONS makes libzip check each local header against the central directory on open. On
    // failure zip_open returns null and leaves the libzip error code in error.
    const std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_error_t reason;
        // zip_open gives only an integer code, so it is wrapped in a zip_error_t to get readable
        // text for the exception.
        zip_error_init_with_code(&reason, error);
        throw std::runtime_error("cannot open " + file.string() + ": " + zip_error_strerror(&reason));
    }
    std::map<std::string, ArchivedFile> entries;
    for (zip_int64_t index = 0; index < zip_get_num_entries(archive.get(), 0); ++index) {
        zip_stat_t stat;
        zip_stat_index(archive.get(), index, 0, &stat);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), index, 0, &system, &attributes);
        // The buffer is sized to the entry's uncompressed size, so a read that returns fewer bytes
        // is treated as a failure.
        std::string content(stat.size, '\0');
        const std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry ||
            zip_fread(entry.get(), content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
            throw std::runtime_error(std::string("cannot read ") + stat.name + " in " + file.string());
        }
        // For entries made on Unix, the upper 16 bits of the external attributes hold st_mode. For
        // example, a regular file with 0755 is stored as 0x81ED0000, and shifting by 16 gives
        // 0100755. Entries from any other system get mode 0, so they cannot equal an expected
        // mode.
        const unsigned mode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
        // If two entries share a name, map::emplace keeps the first one.
        entries.emplace(stat.name, ArchivedFile{mode, std::move(content)});
    }
    return entries;
}

// What the archive must hold: the executable and every file of the page below "wwwroot/".
std::map<std::string, ArchivedFile> ExpectedPage() {
    const fs::path page = PAGE_FOLDER;
    std::map<std::string, ArchivedFile> files;
    // Only regular files are expected, so a directory entry stored in the archive would show up as
    // an extra name and fail the comparison.
    for (const auto& entry : fs::recursive_directory_iterator(page)) {
        if (entry.is_regular_file()) {
            // generic_string uses forward slashes, which matches zip entry names on every
            // platform. Every page file is expected as a regular file with 0644.
            files.emplace("wwwroot/" + fs::relative(entry.path(), page).generic_string(),
                          ArchivedFile{S_IFREG | 0644, testkit::ReadWholeFile(entry.path())});
        }
    }
    return files;
}

// The label names the test instance. The version is both part of the expected file name and the
// exact text --version must print.
struct ArchiveCase {
    std::string label;
    fs::path archive;
    std::string version;
};

class ReleaseArchiveTest : public testing::TestWithParam<ArchiveCase> {};

TEST_P(ReleaseArchiveTest, IsNamedForItsVersionAndHoldsTheRunnableExecutableAndThePage) {
    const auto& [label, archive, version] = GetParam();
    // For a version of 1.2.3, the file must be named RODazuvavi-1.2.3-linux-x64.zip.
    EXPECT_EQ(archive.filename(), "RODazuvavi-" + version + "-linux-x64.zip");

    auto entries = ReadArchive(archive);
    // extract removes the executable from the map, so what is left can be compared with the page
    // alone.
    const auto executable = entries.extract("RODazuvavi");
    ASSERT_FALSE(executable.empty()) << "no executable RODazuvavi at the top of " << archive;
    // std::oct prints the mode in octal on failure, for example 100644 for an executable that lost
    // its x bits.
    EXPECT_EQ(executable.mapped().mode, S_IFREG | 0755u) << std::oct << executable.mapped().mode;
    EXPECT_EQ(entries, ExpectedPage()) << "the archive must hold the page and nothing else";

    // The executable as the self-update leaves it in a base directory: it runs and is of that version.
    const testkit::TempFolder base;
    // unzip restores the Unix permissions stored in the archive, so the run below also checks that
    // the executable bit survives unpacking.
    const auto unpacked = testkit::RunProgram({"unzip", "-q", archive.string(), "-d", base.Path().string()});
    ASSERT_EQ(unpacked.exitCode, 0);
    // timeout stops a hanging executable after 60 seconds, which turns a hang into a nonzero exit
    // code instead of a stuck test.
    const auto reported = testkit::RunProgram({"timeout", "60", (base / "RODazuvavi").string(), "--version"});
    EXPECT_EQ(reported.exitCode, 0);
    EXPECT_EQ(reported.output, version + "\n");
}

// The two end-to-end archives are checked like the build's. The first is expected to carry the
// build's version, the next launcher its own version. Each label becomes the test name's suffix.
INSTANTIATE_TEST_SUITE_P(Archives, ReleaseArchiveTest,
                         testing::Values(ArchiveCase{"Build", BUILD_ARCHIVE, BUILD_VERSION},
                                         ArchiveCase{"EndToEndLauncher", E2E_ARCHIVE, BUILD_VERSION},
                                         ArchiveCase{"EndToEndNextLauncher", E2E_NEXT_ARCHIVE,
                                                     E2E_NEXT_VERSION}),
                         [](const testing::TestParamInfo<ArchiveCase>& info) { return info.param.label; });

} // namespace
} // namespace launcher::e2e
