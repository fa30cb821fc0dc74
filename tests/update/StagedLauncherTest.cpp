// The new launcher must show that it runs here, from the staging folder, before the running one is
// touched: archives without it, with one that fails, with a build for another system, with one of
// another version or one that never answers are refused, and the old launcher still starts afterwards.

#include "UpdateTestSupport.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/ZipWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::Optional;

const std::string kRunningVersion = "1.0.0.0";

// The header of a 64-bit ELF executable for a machine that does not exist (e_machine 0x1234), then
// zeros: a build for another system.
std::string ForeignElf() {
    std::string elf(256, '\0');
    const std::string header = "\x7f"
                               "ELF\x02\x01\x01";
    elf.replace(0, header.size(), header);
    elf[16] = 2;    // an executable
    elf[18] = 0x34; // the machine, little-endian
    elf[19] = 0x12;
    elf[20] = 1; // the version
    return elf;
}

std::string RandomBytes(std::size_t count) {
    std::string bytes;
    std::uint32_t state = 20240501;
    for (std::size_t index = 0; index < count; ++index) {
        state = state * 1664525u + 1013904223u;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string Script(const std::string& body) {
    return "#!/bin/sh\n" + body + "\n";
}

struct StagedCase {
    std::string name;
    std::vector<testkit::ZipEntrySpec> archive;
    std::string refusal; // a regular expression for the line
};

class StagedLauncherTest : public ::testing::TestWithParam<StagedCase> {
protected:
    test::FakeWebsite website;
    test::Installation installation{website.Settings(kRunningVersion), std::chrono::seconds(2)};
};

TEST_P(StagedLauncherTest, IsRefusedAndTheOldLauncherStillStarts) {
    test::PublishNewLauncher(website, testkit::MakeZipArchiveText(GetParam().archive));
    const fs::path base = installation.Base();
    const FileTree before{{"RODazuvavi", test::StandInLauncherScript(kRunningVersion)},
                          {"wwwroot/index.html", "<html>Version 1</html>"}};
    test::WriteTree(base, before);
    fs::permissions(base / "RODazuvavi", fs::perms(0755));

    EXPECT_EQ(installation.Update(), UpdateOutcome::Stayed);

    std::vector<::testing::Matcher<std::string>> expected;
    for (const auto& line : test::LinesUpToUnpacking()) {
        expected.emplace_back(line);
    }
    expected.push_back(MatchesRegex(GetParam().refusal));
    EXPECT_THAT(installation.window.SentLines(), ElementsAreArray(expected));
    EXPECT_EQ(test::ReadTree(base), before);
    EXPECT_THAT(testkit::Entries(base), ElementsAre("RODazuvavi", "wwwroot"));
    EXPECT_TRUE(test::IsRunnable(base / "RODazuvavi"));
    EXPECT_THAT(test::AnsweredVersion(base / "RODazuvavi"), Optional(kRunningVersion));
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

const std::string kPage = "<html>Version 2</html>";

INSTANTIATE_TEST_SUITE_P(
    Launchers, StagedLauncherTest,
    ::testing::Values(
        StagedCase{"Missing",
                   {{"wwwroot/index.html", kPage, 0100644}},
                   "Das Update enthält keinen Launcher 'RODazuvavi'\\. Update abgebrochen!"},
        StagedCase{"AFolderInItsPlace",
                   {{"RODazuvavi/", "", 040755}, {"wwwroot/index.html", kPage, 0100644}},
                   "Das Update enthält keinen Launcher 'RODazuvavi'\\. Update abgebrochen!"},
        StagedCase{
            "AScriptThatFails",
            {{"RODazuvavi", Script("echo kaputt >&2; exit 1"), 0100755}},
            "Der neue Launcher endet mit dem Code 1, statt seine Version zu nennen\\. Update abgebrochen!"},
        StagedCase{"ABuildForAnotherSystem",
                   {{"RODazuvavi", ForeignElf(), 0100755}},
                   "Der neue Launcher lässt sich nicht starten: .*\\. Update abgebrochen!"},
        StagedCase{"RandomBytes",
                   {{"RODazuvavi", RandomBytes(4096), 0100755}},
                   "Der neue Launcher lässt sich nicht starten: .*\\. Update abgebrochen!"},
        StagedCase{"AnotherVersion",
                   {{"RODazuvavi", test::StandInLauncherScript("3.0.0.0"), 0100755}},
                   "Der neue Launcher meldet die Version '3\\.0\\.0\\.0' statt '2\\.0\\.0\\.0'\\. Update "
                   "abgebrochen!"},
        StagedCase{
            "AnAnswerThatIsNoVersion",
            {{"RODazuvavi", Script("printf 'RODazuvavi\\033[31m\\n2.0.0.0\\n'"), 0100755}},
            "Der neue Launcher meldet die Version 'RODazuvavi\\?\\[31m' statt '2\\.0\\.0\\.0'\\. Update "
            "abgebrochen!"},
        StagedCase{
            "NoAnswerInTime",
            {{"RODazuvavi", Script("sleep 60 & wait"), 0100755}},
            "Der neue Launcher nennt seine Version nicht innerhalb von 2 Sekunden\\. Update abgebrochen!"}),
    [](const auto& info) { return info.param.name; });

// A compiled program, copied into the archive as the launcher, is what the update expects of a real one.
TEST(CompiledLauncherTest, IsInstalledAndStartedInThePlaceOfTheOldOne) {
    test::FakeWebsite website;
    test::Installation installation(website.Settings(kRunningVersion));
    const std::string program = testkit::ReadWholeFile(LAUNCHER_STAND_IN);
    test::PublishNewLauncher(website, testkit::MakeZipArchiveText({{"RODazuvavi", program, 0100755}}));
    test::WriteTree(installation.Base(), {{"RODazuvavi", test::StandInLauncherScript(kRunningVersion)}});

    EXPECT_EQ(installation.Update(), UpdateOutcome::HandedOver);

    EXPECT_THAT(test::AwaitStartedArguments(installation.Report()),
                Optional(ElementsAre("--updated-from", kRunningVersion, "--no-self-update")));
    EXPECT_EQ(test::ReadTree(installation.Base()),
              (FileTree{{"RODazuvavi", program},
                        {"RODazuvavi.bak", test::StandInLauncherScript(kRunningVersion)}}));
    EXPECT_THAT(test::AnsweredVersion(installation.Base() / "RODazuvavi"), Optional(test::kNewVersion));
}

} // namespace
} // namespace launcher::update
