/*
 * Checks that OpenInFileManager passes a folder to the system's opener exactly as given. Outside
 * Windows, the fixture links the probe program under the name xdg-open in a temporary folder and
 * puts that folder first in PATH. Each check points PROCESS_PROBE_OUTPUT at its own report file,
 * opens a folder, and compares what the probe recorded. Nothing waits for the opener, so the test
 * also checks that it does not linger once it ends. On Windows the test is only skipped.
 */
#include "platform/FileManager.h"

#include "PlatformTestSupport.h"
#include "testkit/TempFolder.h"

#include <gtest/gtest.h>
#include <system_error>

namespace launcher::platform {
namespace {

#ifdef _WIN32
TEST(FileManagerTest, TheFolderReachesTheOpenerUnchangedAsItsOneArgument) {
    GTEST_SKIP() << "Explorer is found in the system folder before PATH is searched, so no stand-in can take "
                    "its place without replacing a file of Windows";
}
#else
using testkit::TempFolder;
using namespace testsupport;

// "xdg-open" in a folder put first in PATH is the probe, which reports its arguments to the file named
// by PROCESS_PROBE_OUTPUT.
class FileManagerTest : public testing::Test {
protected:
    // The link keeps the probe's own file but gives it the name that PATH lookup searches for. The
    // members are already built when this runs, so PATH already starts with tools_.
    FileManagerTest() { std::filesystem::create_symlink(ProbeProgram(), tools_ / "xdg-open"); }

    TempFolder tools_;
    // Declared after tools_, so the folder exists before PATH names it. Members are destroyed in
    // reverse order, so PATH is restored before the folder is deleted.
    const ScopedEnvironment path_ = PathStartingWith(tools_.Path());
};

TEST_F(FileManagerTest, TheFolderReachesTheOpenerUnchangedAsItsOneArgument) {
    const TempFolder games;
    // Each name would change on its way if it passed through a shell, were split at spaces, or
    // were read as an option because of its leading dash.
    const std::vector<std::string> folders = {
        "Varnholm",  "Ultima Online Classic", "quotes 'single' \"double\" $HOME ;id `id` *",
        "Grüße – 🎉", "-starts with a dash",
    };
    for (std::size_t index = 0; index < folders.size(); ++index) {
        const auto folder = games / folders[index];
        std::filesystem::create_directory(folder);
        // Each folder gets its own report file, so a late report from one pass cannot be read as
        // the answer of the next.
        const auto report = tools_ / ("report-" + std::to_string(index));
        const ScopedEnvironment reportTo("PROCESS_PROBE_OUTPUT", report.string());

        OpenInFileManager(folder);

        const auto received = AwaitProbeReport(report);
        ASSERT_TRUE(received) << folders[index] << ": the opener did not run";
        EXPECT_EQ(received->arguments, std::vector<std::string>{folder.string()});
        // Nobody waits for the opener, yet it does not stay behind as a zombie.
        if (const auto status = StatusOf(received->pid)) {
            // The start time is passed along so that another process that later gets the same pid
            // is not mistaken for the opener. When StatusOf finds nothing, the opener is already
            // gone.
            EXPECT_TRUE(DisappearsInTime(received->pid, status->startTime)) << folders[index];
        }
    }
}

// With PATH naming only an empty folder, xdg-open cannot be found. The call must throw a
// system_error whose text names the missing program.
TEST_F(FileManagerTest, AnOpenerThatCannotStartIsAFailureNamingIt) {
    const TempFolder empty;
    const ScopedEnvironment onlyEmpty("PATH", empty.Path().string());
    try {
        OpenInFileManager(tools_.Path());
        FAIL() << "no failure without an opener";
    } catch (const std::system_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("xdg-open"), std::string::npos) << failure.what();
    }
}

#endif

} // namespace
} // namespace launcher::platform
