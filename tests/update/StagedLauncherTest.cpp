// The new launcher must show that it runs here, from the staging folder, before the running one is
// touched: archives without it, with one that fails, with a build for another system, with one of
// another version or one that never answers are refused, and the old launcher still starts afterwards.

#include "UpdateTestSupport.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/Matchers.h"
#include "testkit/ZipWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <stdexcept>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

const std::string kRunningVersion = "1.0.0.0";

// The stand-in built for a machine that does not exist (0x1234 in the machine field of its ELF or PE
// header): a build for another system.
std::string ForeignBuild() {
    std::string program = testkit::ReadWholeFile(LAUNCHER_STAND_IN);
    std::size_t machine = 0;
    if (program.starts_with("\x7f"
                            "ELF")) {
        // In an ELF file the machine field follows the 16-byte identification and the 2-byte type,
        // which puts it at offset 18.
        machine = 18; // e_machine
    } else if (program.starts_with("MZ")) {
        const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(program.at(at)); };
        // In a PE file, offset 0x3c holds the position of the PE header as a 32-bit number, low
        // byte first. For example, bytes 80 00 00 00 give 0x80.
        const std::size_t peHeader = byteAt(0x3c) | byteAt(0x3d) << 8 | byteAt(0x3e) << 16 |
                                     static_cast<std::size_t>(byteAt(0x3f)) << 24;
        machine = peHeader + 4; // after "PE\0\0"
    } else {
        throw std::logic_error("The stand-in is neither an ELF nor a PE program");
    }
    // The new machine number is written low byte first, matching the byte order in which the
    // header stores it.
    program.at(machine) = 0x34;
    program.at(machine + 1) = 0x12;
    return program;
}

// A linear congruential generator, wrapping modulo 2^32 through unsigned overflow. The fixed seed
// gives the same bytes on every run, and each step keeps only the top byte of the state.
std::string RandomBytes(std::size_t count) {
    std::string bytes;
    std::uint32_t state = 20240501;
    for (std::size_t index = 0; index < count; ++index) {
        state = state * 1664525u + 1013904223u;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

// The launcher's name as a regular expression.
std::string LauncherPattern() {
    // Every dot is escaped so the name matches only itself inside a refusal pattern. For example,
    // "a.exe" becomes "a\.exe".
    return std::regex_replace(test::kLauncher, std::regex("\\."), "\\.");
}

struct StagedCase {
    std::string name;
    std::vector<testkit::ZipEntrySpec> archive;
    // testkit::FullyMatches tests this pattern against the whole line, so the ".*" parts stand for
    // the system's own error text.
    std::string refusal; // a regular expression for the line
};

class StagedLauncherTest : public ::testing::TestWithParam<StagedCase> {
protected:
    test::FakeWebsite website;
    // Each fixture has its own website and installation. The 2-second limit for the version
    // question is the one the NoAnswerInTime line names.
    test::Installation installation{website.Settings(kRunningVersion), std::chrono::seconds(2)};
};

TEST_P(StagedLauncherTest, IsRefusedAndTheOldLauncherStillStarts) {
    test::PublishNewLauncher(website, test::Archive(GetParam().archive));
    const fs::path base = installation.Base();
    const FileTree before{{test::kLauncher, test::StandInLauncher(kRunningVersion)},
                          {"wwwroot/index.html", "<html>Version 1</html>"}};
    test::WriteTree(base, before);
    fs::permissions(base / test::kLauncher, fs::perms(0755));

    EXPECT_EQ(installation.Update(), UpdateOutcome::Stayed);

    // The four lines up to unpacking must appear as they are, and the refusal comes fifth. Every
    // check here therefore happens after the archive is unpacked.
    std::vector<::testing::Matcher<std::string>> expected;
    for (const auto& line : test::LinesUpToUnpacking()) {
        expected.emplace_back(line);
    }
    expected.push_back(testkit::FullyMatches(GetParam().refusal));
    EXPECT_THAT(installation.window.SentLines(), ElementsAreArray(expected));
    // A refusal must leave the old files unchanged, no staging entry beside them, and the old
    // launcher runnable and answering its version.
    EXPECT_EQ(test::ReadTree(base), before);
    EXPECT_THAT(test::Entries(base), UnorderedElementsAre(test::kLauncher, "wwwroot"));
    EXPECT_TRUE(test::IsRunnable(base / test::kLauncher));
    EXPECT_THAT(test::AnsweredVersion(base / test::kLauncher), Optional(kRunningVersion));
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

const std::string kPage = "<html>Version 2</html>";

// A folder entry is written with a trailing slash and mode 040755. A launcher that cannot be
// started at all, whether a foreign build or random bytes, gets the same line with the system's
// reason. The garbled answer's pattern escapes "?" and "[".
INSTANTIATE_TEST_SUITE_P(
    Launchers, StagedLauncherTest,
    ::testing::Values(
        StagedCase{"Missing",
                   {{"wwwroot/index.html", kPage, 0100644}},
                   "Das Update enthält keinen Launcher '" + LauncherPattern() + "'\\. Update abgebrochen!"},
        StagedCase{"AFolderInItsPlace",
                   {{test::kLauncher + "/", "", 040755}, {"wwwroot/index.html", kPage, 0100644}},
                   "Das Update enthält keinen Launcher '" + LauncherPattern() + "'\\. Update abgebrochen!"},
        StagedCase{
            "ALauncherThatFails",
            {{test::kLauncher, test::StandInLauncher(test::kNewVersion, test::StandIn::Fails), 0100755}},
            "Der neue Launcher endet mit dem Code 1, statt seine Version zu nennen\\. Update abgebrochen!"},
        StagedCase{"ABuildForAnotherSystem",
                   {{test::kLauncher, ForeignBuild(), 0100755}},
                   "Der neue Launcher lässt sich nicht starten: .*\\. Update abgebrochen!"},
        StagedCase{"RandomBytes",
                   {{test::kLauncher, RandomBytes(4096), 0100755}},
                   "Der neue Launcher lässt sich nicht starten: .*\\. Update abgebrochen!"},
        StagedCase{"AnotherVersion",
                   {{test::kLauncher, test::StandInLauncher("3.0.0.0"), 0100755}},
                   "Der neue Launcher meldet die Version '3\\.0\\.0\\.0' statt '2\\.0\\.0\\.0'\\. Update "
                   "abgebrochen!"},
        StagedCase{
            "AnAnswerThatIsNoVersion",
            {{test::kLauncher, test::StandInLauncher(test::kNewVersion, test::StandIn::Garbles), 0100755}},
            "Der neue Launcher meldet die Version 'RODazuvavi\\?\\[31m' statt '2\\.0\\.0\\.0'\\. Update "
            "abgebrochen!"},
        StagedCase{
            "NoAnswerInTime",
            {{test::kLauncher, test::StandInLauncher(test::kNewVersion, test::StandIn::Hangs), 0100755}},
            "Der neue Launcher nennt seine Version nicht innerhalb von 2 Sekunden\\. Update abgebrochen!"}),
    [](const auto& info) { return info.param.name; });

// A compiled program, copied into the archive as the launcher, is what the update expects of a real one.
TEST(CompiledLauncherTest, IsInstalledAndStartedInThePlaceOfTheOldOne) {
    test::FakeWebsite website;
    test::Installation installation(website.Settings(kRunningVersion));
    // The bare token is the launcher. Archive puts the real program in its place, and ReadTree
    // turns it back into the token for the comparison.
    const std::string& program = test::kStandInProgram;
    test::PublishNewLauncher(website, test::Archive({{test::kLauncher, program, 0100755}}));
    test::WriteTree(installation.Base(), {{test::kLauncher, test::StandInLauncher(kRunningVersion)}});

    EXPECT_EQ(installation.Update(), UpdateOutcome::HandedOver);

    // The new launcher is started with the old version and with --no-self-update, so it does not
    // update itself again.
    EXPECT_THAT(test::AwaitStartedArguments(installation.Report()),
                Optional(ElementsAre("--updated-from", kRunningVersion, "--no-self-update")));
    // The old launcher is kept under "RODazuvavi.bak", and the new program takes its name.
    EXPECT_EQ(
        test::ReadTree(installation.Base()),
        (FileTree{{test::kLauncher, program}, {"RODazuvavi.bak", test::StandInLauncher(kRunningVersion)}}));
    EXPECT_THAT(test::AnsweredVersion(installation.Base() / test::kLauncher), Optional(test::kNewVersion));
}

} // namespace
} // namespace launcher::update
