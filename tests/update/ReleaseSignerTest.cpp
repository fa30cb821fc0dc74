// The operator's tool: a key pair, the website's entry for a signed archive, and a launcher built with
// the printed key that installs what the entry describes.

#include "UpdateTestSupport.h"
#include "platform/ProcessStarter.h"
#include "testkit/Matchers.h"
#include "testkit/ZipWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Optional;

platform::ProgramAnswer RunSigner(const std::vector<std::string>& arguments) {
    return platform::AskProgram({.program = RELEASE_SIGNER, .arguments = arguments}, std::chrono::seconds(60),
                                65536);
}

// Without its line break, which is CRLF on Windows.
std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) {
        line.pop_back();
    }
    return line;
}

class ReleaseSignerTest : public ::testing::Test {
protected:
    fs::path KeyFile() const { return folder_ / "release-key.pem"; }

    // A key pair made by the tool; its public key as printed.
    std::string MakeKey() const {
        const auto made = RunSigner({"key", "--private-key", KeyFile().string()});
        EXPECT_EQ(made.exitCode, 0);
        return FirstLine(made.output);
    }

    testkit::TempFolder folder_;
};

TEST_F(ReleaseSignerTest, MakesAPrivateKeyOnlyItsOwnerReads) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no mode bits: who may read the key file is its folder's access list";
#endif
    MakeKey();

    EXPECT_EQ(fs::status(KeyFile()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReleaseSignerTest, MakesAKeyPairAndNeverReplacesIt) {
    const std::string publicKey = MakeKey();

    EXPECT_THAT(publicKey, testkit::FullyMatches("[A-Za-z0-9+/]{43}="));
    EXPECT_THAT(testkit::ReadWholeFile(KeyFile()), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(FirstLine(RunSigner({"public-key", "--private-key", KeyFile().string()}).output), publicKey);
    // A second key pair never replaces the first.
    EXPECT_EQ(RunSigner({"key", "--private-key", KeyFile().string()}).exitCode, 1);
    EXPECT_EQ(FirstLine(RunSigner({"public-key", "--private-key", KeyFile().string()}).output), publicKey);
}

TEST_F(ReleaseSignerTest, ItsEntryForTheWebsiteIsInstalledByALauncherWithItsKey) {
    const std::string publicKey = MakeKey();
    const std::string archive = test::Archive({{test::kLauncher, test::StandInLauncher(), 0100755}});
    const fs::path archiveFile = folder_ / test::ArchiveName(test::kNewVersion);
    folder_.WriteFile(archiveFile.filename().string(), archive);
    test::FakeWebsite website;

    const auto signedEntry = RunSigner({"sign", "--private-key", KeyFile().string(), "--url",
                                        website.FileUrl(test::kNewArchivePath), archiveFile.string()});

    ASSERT_EQ(signedEntry.exitCode, 0);
    const auto entry = nlohmann::json::parse(signedEntry.output);
    EXPECT_EQ(entry.at("Name"), test::ArchiveName(test::kNewVersion));
    EXPECT_EQ(entry.at("Size"), archive.size());
    EXPECT_EQ(entry.at("Algorithm"), "sha256");
    EXPECT_EQ(entry.at("Checksum"), test::Sha256Hex(archive));
    EXPECT_THAT(signedEntry.output, Not(::testing::HasSubstr("PRIVATE")));

    website.SetFile(test::kNewArchivePath, archive);
    website.SetDownloadsJson({{"Algorithm", entry.at("Algorithm")}, {"Files", {entry}}});
    BuildSettings settings = website.Settings("1.0.0.0");
    settings.releaseKeys = publicKey;
    test::Installation installation(settings);
    test::WriteTree(installation.Base(), {{test::kLauncher, test::StandInLauncher("1.0.0.0")}});

    EXPECT_EQ(installation.Update(), UpdateOutcome::HandedOver);
    EXPECT_THAT(test::AwaitStartedArguments(installation.Report()),
                Optional(ElementsAre("--updated-from", "1.0.0.0", "--no-self-update")));
}

TEST_F(ReleaseSignerTest, RefusesWhatNoLauncherWouldInstall) {
    MakeKey();
    folder_.WriteFile("launcher.zip", "PK");
    folder_.WriteFile("RODazuvavi-2.0.0.0-linux-x64.zip", "PK");
    folder_.WriteFile("not-a-key.pem", "-----BEGIN PRIVATE KEY-----\n");

    const std::vector<std::vector<std::string>> refused{
        {"sign", "--private-key", KeyFile().string(), "--url", "https://varnholm.de/launcher.zip",
         (folder_ / "launcher.zip").string()},
        {"sign", "--private-key", KeyFile().string(), "--url",
         "http://varnholm.de/RODazuvavi-2.0.0.0-linux-x64.zip",
         (folder_ / "RODazuvavi-2.0.0.0-linux-x64.zip").string()},
        {"sign", "--private-key", (folder_ / "not-a-key.pem").string(), "--url",
         "https://varnholm.de/RODazuvavi-2.0.0.0-linux-x64.zip",
         (folder_ / "RODazuvavi-2.0.0.0-linux-x64.zip").string()}};
    for (const auto& arguments : refused) {
        const auto answer = RunSigner(arguments);
        EXPECT_EQ(answer.exitCode, 1) << arguments.back();
        EXPECT_EQ(answer.output, "") << arguments.back();
    }
}

} // namespace
} // namespace launcher::update
