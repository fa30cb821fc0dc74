// The launcher's own update is code that runs: it comes over https only, and an archive address of
// another kind is refused before any connection is made.

#include "UpdateTestSupport.h"
#include "testkit/ZipWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::update {
namespace {

using ::testing::ElementsAre;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

TEST(SecureAddressTest, AnArchiveAddressThatIsNotHttpsIsRefusedBeforeAnyConnection) {
    const std::string archivePath = "/downloads/" + test::ArchiveName("2.0.0.0");
    // 0.0.0.0 is no loopback address, yet a connection to it reaches this host's listeners: a request
    // that got past the check would reach the archive's host.
    const testkit::HttpsTestServer archiveHost([](const ReceivedRequest&) {
        return ScriptedResponse::Text(200, test::Archive({{test::kLauncher, "neuer Launcher", 0100755}}),
                                      "application/zip");
    });
    const std::string plainAddress = "http://0.0.0.0:" + std::to_string(archiveHost.Port()) + archivePath;
    const testkit::HttpsTestServer website([&](const ReceivedRequest&) {
        return ScriptedResponse::Json(
            200,
            test::DownloadsAnswer("sha256", {{test::ArchiveName("2.0.0.0"), plainAddress, "00"}}).dump());
    });
    BuildSettings settings;
    settings.version = "1.0.0.0";
    settings.websiteBaseAddress = website.Origin();
    settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
    test::Installation installation(settings);
    const test::FileTree before{{test::kLauncher, "alter Launcher"}};
    test::WriteTree(installation.Base(), before);

    EXPECT_EQ(installation.Update(), UpdateOutcome::Stayed);

    EXPECT_THAT(installation.window.SentLines(),
                ElementsAre("Prüfe auf neue Launcher-Version", "Führe Update auf Version '2.0.0.0' durch...",
                            "Lade Update herunter...",
                            "Der Download des Updates ist fehlgeschlagen: 'Die Adresse '" + plainAddress +
                                "' ist keine sichere https-Adresse; aus ihr wird nichts installiert'"));
    EXPECT_EQ(archiveHost.AcceptedConnections(), 0U);
    EXPECT_EQ(test::ReadTree(installation.Base()), before);
    EXPECT_EQ(installation.window.CloseCount(), 0);
}

} // namespace
} // namespace launcher::update
