// Download, verification, installation and restart of a published launcher archive, against real
// files in a base directory and a stand-in launcher that answers its version and reports how it was
// started.

#include "UpdateTestSupport.h"
#include "common/Text.h"
#include "common/ZipExtraction.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/ZipWriter.h"
#include "update/Checksum.h"
#include "update/StagingFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testkit::ZipEntrySpec;

// The version the installation claims to be running. The restart tests expect it to be handed to
// the new launcher after --updated-from.
const std::string kRunningVersion = "1.0.0.0";
const std::string& kArchivePath = test::kNewArchivePath;
const std::string& kLauncher = test::kLauncher;
const std::string kNewPage = "<html>Version 2</html>";

// Status lines sent to the window, in order, up to unpacking. A refusal before unpacking takes the
// place of the fourth line with its own message.
const std::vector<std::string> kLinesUpToUnpacking{"Prüfe auf neue Launcher-Version",
                                                   "Führe Update auf Version '2.0.0.0' durch...",
                                                   "Lade Update herunter...", "Entpacke Update..."};

// Lowercase hex digest of the bytes, as ChecksumTest expects, or nullopt for an algorithm that is
// not known.
std::optional<std::string> Sha256(const std::string& bytes) {
    return ComputeChecksum("sha256", std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// The default mode is an executable regular file. ExecutableModeTest passes other modes, or none
// at all.
std::string NewLauncherArchive(std::optional<unsigned> launcherMode = 0100755) {
    return test::Archive(
        {{kLauncher, test::StandInLauncher(), launcherMode}, {"wwwroot/index.html", kNewPage, 0100644}});
}

// What the base directory holds after a good update, besides what stayed or was moved.
FileTree WithNewLauncher(FileTree files) {
    // Sets only the two files the archive brings, so the expected tree is the given leftovers plus
    // the new launcher and page.
    files[kLauncher] = test::StandInLauncher();
    files["wwwroot/index.html"] = kNewPage;
    return files;
}

// Each test gets its own fake website and an installation whose settings point at it and claim
// kRunningVersion.
class InstallationTest : public ::testing::Test {
protected:
    // Publishes served as the newest launcher archive with the algorithm and checksum given.
    void Publish(const std::string& served, const std::optional<std::string>& algorithm,
                 const std::optional<std::string>& checksum) {
        // The archive's bytes and the downloads listing are set separately, so a test can serve
        // bytes that differ from those the checksum was taken of.
        website.SetFile(kArchivePath, served);
        website.SetDownloadsJson(test::DownloadsAnswer(
            algorithm, {{test::ArchiveName("2.0.0.0"), website.FileUrl(kArchivePath), checksum}}));
    }
    // The usual case: the archive is served as built, with its matching sha256.
    void Publish(const std::string& archive) { Publish(archive, "sha256", Sha256(archive)); }

    fs::path Base() const { return installation.Base(); }

    test::FakeWebsite website;
    test::Installation installation{website.Settings(kRunningVersion)};
};

// ---- Verification ----

struct ChecksumVector {
    std::optional<std::string> algorithm;
    std::optional<std::string> digestOfAbc;
};

// Checks ComputeChecksum on the three bytes "abc", choosing the algorithm only by its name.
class ChecksumTest : public ::testing::TestWithParam<ChecksumVector> {};

TEST_P(ChecksumTest, DigestsByNameInAnyLetterCase) {
    const std::string abc = "abc";
    EXPECT_EQ(ComputeChecksum(GetParam().algorithm, std::as_bytes(std::span(abc.data(), abc.size()))),
              GetParam().digestOfAbc);
}

// Names in lower, upper or mixed case select the same algorithm. A hyphen, a leading space, an
// algorithm outside the supported set, an empty name or no name at all gives nullopt instead of a
// digest.
INSTANTIATE_TEST_SUITE_P(
    Algorithms, ChecksumTest,
    ::testing::Values(
        ChecksumVector{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        ChecksumVector{"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        ChecksumVector{"Sha512", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        ChecksumVector{"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        ChecksumVector{"MD5", "900150983cd24fb0d6963f7d28e17f72"}, ChecksumVector{"sha-256", std::nullopt},
        ChecksumVector{"sha384", std::nullopt}, ChecksumVector{" sha256", std::nullopt},
        ChecksumVector{"", std::nullopt}, ChecksumVector{std::nullopt, std::nullopt}));

struct VerificationCase {
    std::string name;
    std::optional<std::string> algorithm;
    // The published checksum from the archive as built.
    std::function<std::optional<std::string>(const std::string&)> checksum;
    // What the website serves instead of the archive as built.
    std::function<std::string(const std::string&)> served;
    // The last window line expected when the update is refused. nullopt means the archive is
    // installed.
    std::optional<std::string> refusal; // nothing: installed
};

class VerificationTest : public InstallationTest, public ::testing::WithParamInterface<VerificationCase> {};

TEST_P(VerificationTest, InstallsOnlyAnArchiveOfThePublishedChecksum) {
    const auto& verification = GetParam();
    const std::string archive = NewLauncherArchive();
    // The checksum is always taken from the archive as built, while the website serves what the
    // case's served function returns. A changed byte therefore no longer matches.
    Publish(verification.served(archive), verification.algorithm, verification.checksum(archive));
    // Both running binaries exist, so a successful install shows each one moved to its backup
    // name.
    const FileTree before{{kLauncher, "alter Launcher"}, {test::NativeLibrary(), "alte Bibliothek"}};
    test::WriteTree(Base(), before);

    installation.Update();

    // A refused update sends no unpacking line, changes no file and never closes the window.
    if (verification.refusal) {
        EXPECT_THAT(installation.window.SentLines(),
                    ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                                *verification.refusal));
        EXPECT_EQ(test::ReadTree(Base()), before);
        EXPECT_EQ(installation.window.CloseCount(), 0);
    } else {
        EXPECT_THAT(installation.window.SentLines(),
                    ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                                kLinesUpToUnpacking[3]));
        // The new launcher only counts as started once its report of its arguments arrives.
        EXPECT_TRUE(test::AwaitStartedArguments(installation.Report()));
        EXPECT_EQ(test::ReadTree(Base()), WithNewLauncher({{"RODazuvavi.bak", "alter Launcher"},
                                                           {"Photino.Native.bak", "alte Bibliothek"}}));
    }
}

// Serving function for cases that serve the archive unchanged.
const auto kAsBuilt = [](const std::string& archive) { return archive; };

// Capitalized algorithm and checksum still install. A hyphenated or absent algorithm is refused as
// unknown, and an absent one is quoted as empty. A changed byte, a missing checksum, or a sha1
// digest under sha256 each fail the checksum comparison.
INSTANTIATE_TEST_SUITE_P(
    Archives, VerificationTest,
    ::testing::Values(
        VerificationCase{"AlgorithmAndChecksumInCapitals", "SHA256",
                         [](const std::string& archive) { return UpperAscii(*Sha256(archive)); }, kAsBuilt,
                         std::nullopt},
        VerificationCase{"AlgorithmWithHyphen", "sha-256", Sha256, kAsBuilt,
                         "Unbekannter Prüfsummen-Algorithmus 'sha-256'. Update abgebrochen!"},
        VerificationCase{"NoAlgorithm", std::nullopt, Sha256, kAsBuilt,
                         "Unbekannter Prüfsummen-Algorithmus ''. Update abgebrochen!"},
        VerificationCase{
            "OneChangedByte", "sha256", Sha256,
            [](const std::string& archive) { return test::WithByteChanged(archive, archive.size() / 2); },
            "Die Prüfsumme des Updates stimmt nicht überein. Update abgebrochen!"},
        VerificationCase{"NoChecksum", "sha256",
                         [](const std::string&) { return std::optional<std::string>(); }, kAsBuilt,
                         "Die Prüfsumme des Updates stimmt nicht überein. Update abgebrochen!"},
        VerificationCase{"ChecksumOfAnotherAlgorithm", "sha256",
                         [](const std::string& archive) {
                             return ComputeChecksum("sha1",
                                                    std::as_bytes(std::span(archive.data(), archive.size())));
                         },
                         kAsBuilt, "Die Prüfsumme des Updates stimmt nicht überein. Update abgebrochen!"}),
    [](const auto& info) { return info.param.name; });

// The listing points at a file the website never received, so the download fails with 404 before
// any checksum is compared.
TEST_F(InstallationTest, ARefusedDownloadTouchesNothing) {
    website.SetDownloadsJson(test::DownloadsAnswer(
        "sha256", {{test::ArchiveName("2.0.0.0"), website.FileUrl("/downloads/weg.zip"), "00"}}));
    const FileTree before{{kLauncher, "alter Launcher"}};
    test::WriteTree(Base(), before);

    installation.Update();

    // The download error line quotes the request's URL and the server's status.
    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                            "Der Download des Updates ist fehlgeschlagen: 'Der Server antwortete auf GET '" +
                                website.FileUrl("/downloads/weg.zip") + "' mit dem Status 404 (Not Found)'"));
    EXPECT_EQ(test::ReadTree(Base()), before);
}

TEST(ArchiveLimitTest, AnArchiveBeyondTheLimitEndsTheDownloadAndTouchesNothing) {
    test::FakeWebsite website;
    const std::string archive = NewLauncherArchive();
    auto settings = website.Settings(kRunningVersion);
    // One byte less than the archive's size, so the download must stop just short of its end. The
    // message then reports this limit as the size the answer exceeded.
    settings.updateArchiveDownloadLimit = archive.size() - 1;
    test::Installation installation(settings);
    website.SetFile(kArchivePath, archive);
    website.SetDownloadsJson(test::DownloadsAnswer(
        "sha256", {{test::ArchiveName("2.0.0.0"), website.FileUrl(kArchivePath), Sha256(archive)}}));
    const FileTree before{{kLauncher, "alter Launcher"}};
    test::WriteTree(installation.Base(), before);

    installation.Update();

    EXPECT_THAT(
        installation.window.SentLines(),
        ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                    "Der Download des Updates ist fehlgeschlagen: 'Die Antwort des Servers ist zu groß "
                    "(GET " +
                        website.FileUrl(kArchivePath) + ": mehr als " + std::to_string(archive.size() - 1) +
                        " Bytes)'"));
    // Files from an aborted download must leave no trace in the base directory.
    EXPECT_EQ(test::ReadTree(installation.Base()), before);
}

// ---- Backups ----

struct BackupCase {
    std::string name;
    FileTree before;
    FileTree after; // without the new launcher's files
};

class BackupTest : public InstallationTest, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(BackupTest, MovesTheRunningBinariesToTheirBackupNames) {
    // Published with its correct checksum, so only the backups decide the outcome.
    Publish(NewLauncherArchive());
    test::WriteTree(Base(), GetParam().before);

    installation.Update();

    // ElementsAreArray requires exactly these four lines, so a good install sends no line after
    // unpacking.
    EXPECT_THAT(installation.window.SentLines(), ::testing::ElementsAreArray(kLinesUpToUnpacking));
    EXPECT_TRUE(test::AwaitStartedArguments(installation.Report()));
    // Backups plus the new launcher's files. Anything the case lists in before but not in after
    // must be gone.
    EXPECT_EQ(test::ReadTree(Base()), WithNewLauncher(GetParam().after));
}

// The third protected file of this system.
#ifdef _WIN32
const BackupCase kThirdProtectedFile{"WebViewLoaderMoved",
                                     {{kLauncher, "Launcher 1"}, {"WebView2Loader.dll", "Lader 1"}},
                                     {{"RODazuvavi.bak", "Launcher 1"}, {"WebView2Loader.bak", "Lader 1"}}};
#else
// Here two protected files share a backup name.
const BackupCase kThirdProtectedFile{"SecondMoveReplacesTheFirst",
                                     {{kLauncher, "Launcher 1"}, {"RODazuvavi.dll", "Assembly 1"}},
                                     {{"RODazuvavi.bak", "Assembly 1"}}};
#endif

// An older backup is overwritten by the current launcher, and the native library gets a backup
// name of its own. Missing binaries are skipped without error. Files of the archive replace their
// old copies, while files the archive lacks, such as app.js, stay. Off Windows, the launcher and
// the .dll share one backup name, and the later move, of the .dll, wins.
INSTANTIATE_TEST_SUITE_P(
    Installations, BackupTest,
    ::testing::Values(
        BackupCase{"OlderBackupReplaced",
                   {{kLauncher, "Launcher 1"}, {"RODazuvavi.bak", "Launcher 0"}, {"config.json", "{}"}},
                   {{"RODazuvavi.bak", "Launcher 1"}, {"config.json", "{}"}}},
        kThirdProtectedFile,
        BackupCase{"NativeLibraryMoved",
                   {{kLauncher, "Launcher 1"}, {test::NativeLibrary(), "Bibliothek 1"}},
                   {{"RODazuvavi.bak", "Launcher 1"}, {"Photino.Native.bak", "Bibliothek 1"}}},
        BackupCase{"MissingBinariesSkipped", {{"log.txt", "alt"}}, {{"log.txt", "alt"}}},
        BackupCase{
            "OtherFilesOfTheArchiveReplaced",
            {{kLauncher, "Launcher 1"}, {"wwwroot/index.html", "<html>1</html>"}, {"wwwroot/app.js", "1"}},
            {{"RODazuvavi.bak", "Launcher 1"}, {"wwwroot/app.js", "1"}}}),
    [](const auto& info) { return info.param.name; });

// The launcher's backup is made before the page's move fails. This checks that the backup is taken
// back and that the old launcher still runs and answers.
TEST_F(InstallationTest, AMoveThatFailsMidwayIsTakenBackAndTheOldLauncherStillRuns) {
    Publish(NewLauncherArchive());
    // A file where the archive needs a folder: the page's move fails after the launcher's backup.
    const FileTree before{{kLauncher, test::StandInLauncher(kRunningVersion)}, {"wwwroot", "kein Ordner"}};
    test::WriteTree(Base(), before);
    fs::permissions(Base() / kLauncher, fs::perms(0755));

    // Stayed: the old launcher keeps running and no new one was started.
    EXPECT_EQ(installation.Update(), update::UpdateOutcome::Stayed);

    EXPECT_THAT(
        installation.window.SentLines(),
        ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                    kLinesUpToUnpacking[3],
                    StartsWith("Das Update ist fehlgeschlagen und wurde zurückgenommen: Dateifehler bei '")));
    EXPECT_EQ(test::ReadTree(Base()), before);
    // Entries also checks the names in the base directory, so no staging folder or backup may
    // remain beside the two original entries.
    EXPECT_THAT(test::Entries(Base()), UnorderedElementsAre(kLauncher, "wwwroot"));
    EXPECT_EQ(test::AnsweredVersion(Base() / kLauncher), kRunningVersion);
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

// ---- Restart ----

TEST_F(InstallationTest, StartsTheNewLauncherWithTheOldVersionAndClosesTheWindow) {
    Publish(NewLauncherArchive());
    test::WriteTree(Base(), {{kLauncher, "Launcher 1"}});

    // HandedOver: the new launcher was started and the window closed exactly once.
    EXPECT_EQ(installation.Update(), update::UpdateOutcome::HandedOver);

    // The new launcher receives the replaced version after --updated-from, followed by
    // --no-self-update.
    EXPECT_THAT(test::AwaitStartedArguments(installation.Report()),
                Optional(ElementsAre("--updated-from", kRunningVersion, "--no-self-update")));
    EXPECT_EQ(installation.window.CloseCount(), 1);
}

TEST_F(InstallationTest, TheNewLauncherInheritsOnlyTheStandardStreams) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows starts the new launcher without inheriting any handle, and a program cannot "
                    "list its handles as /proc/self/fd does; the platform tests check what is inherited";
#endif
    Publish(NewLauncherArchive());
    test::WriteTree(Base(), {{kLauncher, "Launcher 1"}});

    EXPECT_EQ(installation.Update(), update::UpdateOutcome::HandedOver);

    ASSERT_TRUE(test::AwaitStartedArguments(installation.Report()));
    // Only descriptors 0, 1 and 2 may reach the new launcher. Any other descriptor the updater
    // left open would show up here.
    EXPECT_THAT(test::InheritedDescriptors(installation.Report()), ElementsAre(0, 1, 2));
}

TEST(RestartTest, WithoutARunningVersionTheOldVersionIsEmpty) {
    test::FakeWebsite website;
    // An empty running version in the settings.
    test::Installation installation(website.Settings(""));
    const std::string archive = NewLauncherArchive();
    website.SetFile(kArchivePath, archive);
    website.SetDownloadsJson(test::DownloadsAnswer(
        "sha256", {{test::ArchiveName("2.0.0.0"), website.FileUrl(kArchivePath), Sha256(archive)}}));

    installation.Update();

    // The empty version is passed as an empty argument rather than dropped, so the arguments keep
    // their positions.
    EXPECT_THAT(test::AwaitStartedArguments(installation.Report()),
                Optional(ElementsAre("--updated-from", "", "--no-self-update")));
}

class ExecutableModeTest : public InstallationTest,
                           public ::testing::WithParamInterface<std::optional<unsigned>> {};

TEST_P(ExecutableModeTest, TheNewLauncherIsRunnableWhateverTheArchiveRecorded) {
    // Whatever mode the archive records, including owner-only read and write or no mode at all,
    // the installed launcher must be runnable and must start.
    Publish(NewLauncherArchive(GetParam()));

    installation.Update();

    EXPECT_TRUE(test::IsRunnable(Base() / kLauncher));
    EXPECT_TRUE(test::AwaitStartedArguments(installation.Report()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ExecutableModeTest,
                         ::testing::Values(std::optional<unsigned>(0100600), std::optional<unsigned>(0100644),
                                           std::optional<unsigned>(0100777), std::optional<unsigned>()));

// The new launcher answers its version from the staging folder, then cannot be started in its place (it
// took its own right to run away): everything goes back, and one line says so.
TEST_F(InstallationTest, ANewLauncherThatFailsToStartIsTakenBack) {
#ifdef _WIN32
    GTEST_SKIP() << "On Windows every file may run, so a launcher cannot take its own right to run away";
#endif
    Publish(
        test::Archive({{kLauncher, test::StandInLauncher(test::kNewVersion, test::StandIn::Drops), 0100755},
                       {"wwwroot/index.html", kNewPage, 0100644}}));
    const FileTree before{{kLauncher, test::StandInLauncher(kRunningVersion)},
                          {"RODazuvavi.bak", "Launcher 0"},
                          {"wwwroot/index.html", "<html>Version 1</html>"}};
    test::WriteTree(Base(), before);
    fs::permissions(Base() / kLauncher, fs::perms(0755));

    EXPECT_EQ(installation.Update(), update::UpdateOutcome::Stayed);

    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                            kLinesUpToUnpacking[3],
                            AllOf(StartsWith("Der neue Launcher ließ sich nicht starten ("),
                                  EndsWith("); das Update wurde zurückgenommen."))));
    // The rollback restores the old launcher, its older backup and the old page, leaves no staging
    // files behind, and keeps the launcher runnable and answering the running version.
    EXPECT_EQ(test::ReadTree(Base()), before);
    EXPECT_THAT(test::Entries(Base()), UnorderedElementsAre(kLauncher, "RODazuvavi.bak", "wwwroot"));
    EXPECT_TRUE(test::IsRunnable(Base() / kLauncher));
    EXPECT_EQ(test::AnsweredVersion(Base() / kLauncher), kRunningVersion);
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

// ---- Archives that cannot be unpacked ----

// Text that deflate cannot shrink much, so the archive is mostly entry data.
std::string Scrambled(std::size_t length) {
    std::string text;
    // Each step is a linear congruential update from a fixed seed, so every run builds the same
    // text. The higher bits pick one of 26 lowercase letters.
    std::uint32_t state = 12345;
    for (std::size_t index = 0; index < length; ++index) {
        state = state * 1103515245u + 12345u;
        text += static_cast<char>('a' + (state >> 16) % 26);
    }
    return text;
}

// The 8000-byte entry comes first, so offset 2000 falls inside its compressed data. Publish takes
// the checksum of the damaged bytes, so verification passes and the damage only shows when the
// entry is inflated.
std::string DamagedArchive() {
    const std::string archive = test::Archive(
        {{"wwwroot/app.js", Scrambled(8000), 0100644}, {kLauncher, test::StandInLauncher(), 0100755}});
    return test::WithByteChanged(archive, 2000);
}

struct UnpackingCase {
    std::string name;
    std::string served; // published with its own checksum
    std::string reason; // start of the failure's message
};

class UnpackingTest : public InstallationTest, public ::testing::WithParamInterface<UnpackingCase> {};

TEST_P(UnpackingTest, AnArchiveThatCannotBeUnpackedTouchesNothing) {
    // Publish checksums exactly the served bytes, so any refusal must come from unpacking.
    Publish(GetParam().served);
    const FileTree before{{kLauncher, "Launcher 1"}, {"RODazuvavi.bak", "Launcher 0"}, {"config.json", "{}"}};
    test::WriteTree(Base(), before);

    // Unlike a refused download, a failed unpacking returns Stayed after the unpacking line has
    // been sent.
    EXPECT_EQ(installation.Update(), update::UpdateOutcome::Stayed);

    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                            kLinesUpToUnpacking[3],
                            AllOf(StartsWith("Das Update lässt sich nicht entpacken: " + GetParam().reason),
                                  EndsWith(". Update abgebrochen!"))));
    // The old launcher, its backup and config.json stay, and no staging folder or partly unpacked
    // entry may be left.
    EXPECT_EQ(test::ReadTree(Base()), before);
    EXPECT_THAT(test::Entries(Base()), UnorderedElementsAre(kLauncher, "RODazuvavi.bak", "config.json"));
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

// An entry whose path leaves the base directory is refused as invalid. Plain text is not an
// archive at all, and with no reason to match, only the start and end of its line are checked.
INSTANTIATE_TEST_SUITE_P(
    Archives, UnpackingTest,
    ::testing::Values(UnpackingCase{"HostileEntry",
                                    test::Archive({{kLauncher, test::StandInLauncher(), 0100755},
                                                   {"../ausserhalb", "x", 0100644}}),
                                    "Ungültiger Eintrag"},
                      UnpackingCase{"DamagedAfterTheChecksumMatched", DamagedArchive(),
                                    "Das Archiv ist beschädigt: Eintrag 'wwwroot/app.js'"},
                      UnpackingCase{"NotAnArchive", "kein ZIP-Archiv", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(InstallationTest, ADiskThatRefusesWhileUnpackingTouchesNothing) {
    if (!testkit::FileSizeLimit::kAvailable) {
        GTEST_SKIP() << testkit::FileSizeLimit::kUnavailable;
    }
    // Larger than the disk allows, yet with a letter now and then among the x, so it shrinks to an
    // archive below that size, though far less than the extractor's bound on expansion allows.
    std::string big(4 * 1024 * 1024, 'x');
    // The same kind of generator as in Scrambled puts one letter at every 64th byte.
    std::uint32_t state = 7;
    for (std::size_t at = 0; at < big.size(); at += 64) {
        state = state * 1103515245 + 12345;
        big[at] = static_cast<char>('a' + (state >> 16) % 26);
    }
    Publish(
        test::Archive({{kLauncher, test::StandInLauncher(), 0100755}, {"wwwroot/big.bin", big, 0100644}}));
    const FileTree before{{kLauncher, "Launcher 1"}};
    test::WriteTree(Base(), before);
    {
        // A 1 MiB limit against a 4 MiB entry, so writing big.bin fails while unpacking. The limit
        // ends with this block, before the tree is read back.
        const testkit::FileSizeLimit limit(1024 * 1024);
        installation.Update();
    }

    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                            kLinesUpToUnpacking[3],
                            StartsWith("Das Update lässt sich nicht entpacken: Dateifehler bei '")));
    EXPECT_EQ(test::ReadTree(Base()), before);
}

// ---- What an earlier update left ----

// An undo that could not take back the running page's script: it lies in the staging folder, and the record
// of the moves names its move as still made.
const std::string kLeftScript = ".RODazuvavi-update/replaced/1/wwwroot/app.js";
// The record says an undo is in progress, with one rename of app.js into the staging folder's
// replaced area, and Undone 0 means none of its moves has been taken back yet.
const std::string kLeftRecord = ".RODazuvavi-update/moves.json";
const std::string kScriptLeftAside =
    R"({"Phase": "Undoing", "Moves": [{"Kind": "Rename", "From": "wwwroot/app.js",
    "To": ".RODazuvavi-update/replaced/1/wwwroot/app.js"}], "Undone": 0})";

// The repair moves the script back before the update, so app.js survives beside the new files and
// no staging files remain.
TEST_F(InstallationTest, WhatAnEarlierUpdateLeftIsRepairedBeforeTheNextOne) {
    Publish(NewLauncherArchive());
    test::WriteTree(Base(), {{kLauncher, "Launcher 1"},
                             {"wwwroot/index.html", "<html>Version 1</html>"},
                             {kLeftScript, "Skript 1"},
                             {kLeftRecord, kScriptLeftAside}});

    EXPECT_EQ(installation.Update(), update::UpdateOutcome::HandedOver);

    EXPECT_EQ(test::ReadTree(Base()),
              WithNewLauncher({{"RODazuvavi.bak", "Launcher 1"}, {"wwwroot/app.js", "Skript 1"}}));
}

// A leftover that the repair cannot put right stays as it is, and no update is installed over it.
struct LeftoverCase {
    std::string name;
    FileTree left;
};

class UnrepairedLeftoverTest : public InstallationTest, public ::testing::WithParamInterface<LeftoverCase> {};

// Every case leaves the script in the staging folder beside the running launcher and page, and
// adds its own record or obstacle.
TEST_P(UnrepairedLeftoverTest, RefusesTheUpdateAndDeletesNothing) {
    Publish(NewLauncherArchive());
    FileTree before = GetParam().left;
    before.emplace(kLauncher, "Launcher 1");
    before.emplace("wwwroot/index.html", "<html>Version 1</html>");
    before.emplace(kLeftScript, "Skript 1");
    test::WriteTree(Base(), before);

    // The repair is tried after the download, so its failure line follows the download line and no
    // unpacking happens.
    EXPECT_EQ(installation.Update(), update::UpdateOutcome::Stayed);

    EXPECT_THAT(
        installation.window.SentLines(),
        ElementsAre(kLinesUpToUnpacking[0], kLinesUpToUnpacking[1], kLinesUpToUnpacking[2],
                    AllOf(StartsWith("Ein früheres Update lässt sich nicht zurücknehmen: Dateifehler bei '"),
                          EndsWith(". Update abgebrochen!"))));
    // The record may note how far the repair came.
    FileTree after = test::ReadTree(Base());
    // The record must still exist, but its content may change, so it is removed from both trees
    // before they are compared.
    EXPECT_EQ(after.erase(kLeftRecord), 1U);
    before.erase(kLeftRecord);
    EXPECT_EQ(after, before);
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

// DamagedRecord cuts the JSON off midway. BlockedTakeBack leaves the record intact, but a
// non-empty folder sits where app.js must return.
INSTANTIATE_TEST_SUITE_P(
    Leftovers, UnrepairedLeftoverTest,
    ::testing::Values(
        LeftoverCase{"DamagedRecord", {{kLeftRecord, R"({"Phase": "Undoing", "Moves": [{"Kind": "Ren)"}}},
        // A folder with a file in it where the script must go back.
        LeftoverCase{"BlockedTakeBack", {{kLeftRecord, kScriptLeftAside}, {"wwwroot/app.js/im-Weg", "x"}}}),
    [](const auto& info) { return info.param.name; });

// ---- The launcher closing during an update ----

// The stop comes while the new launcher is asked for its version: nothing has been moved, and nothing is.
TEST_F(InstallationTest, AStopWhileTheNewLauncherIsCheckedTouchesNothing) {
    // The stand-in writes "hanging" beside itself in the staging folder.
    const fs::path asked = StagingFolder::NewFilesIn(Base()) / "hanging";
    Publish(test::Archive(
        {{kLauncher, test::StandInLauncher(test::kNewVersion, test::StandIn::Hangs), 0100755}}));
    const FileTree before{{kLauncher, "Launcher 1"}};
    test::WriteTree(Base(), before);
    std::jthread exit([&](std::stop_token cancelled) {
        while (!fs::exists(asked) && !cancelled.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        installation.RequestStop();
    });

    // A stop ends Update with OperationCancelled rather than returning an outcome.
    EXPECT_THROW(installation.Update(), OperationCancelled);

    EXPECT_EQ(test::ReadTree(Base()), before);
    // Only the launcher remains: the staging folder with the unpacked files is removed as well.
    EXPECT_THAT(test::Entries(Base()), ElementsAre(kLauncher));
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

} // namespace
} // namespace launcher::update
