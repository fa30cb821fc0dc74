/*
 * Tests UpdatePlugin against an HTTPS test server standing in for the release service and its
 * downloads. The server answers from a path-to-response map guarded by a mutex. The constructor
 * fills it with a v2 release and its archive, and Answer and AnswerRelease replace entries for
 * single cases. Update builds the update context from the fixture's fields as they are at the time
 * of the call. Each test then checks the lines sent to the FakeWindow, the files under REDODOruriz
 * in the temporary launcher folder, the pluginInstalled flag, and the paths the server was asked
 * for.
 */
#include "game/PluginUpdate.h"

#include "common/Digest.h"
#include "common/Failures.h"
#include "common/Text.h"
#include "game/GameStart.h"
#include "testkit/FakeWindow.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>

namespace launcher::game {
namespace {

using testing::ElementsAre;
using testing::StartsWith;
using testkit::FakeWindow;
using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;
using testkit::TempFolder;

// PluginReleaseAddress(settings) is expected to point here for owner varnholm, as the request
// check in the first test shows.
constexpr const char* kReleasePath = "/repos/varnholm/REDODOruriz/releases/latest";
// Release documents give the archive's address as the server's origin followed by this path.
constexpr const char* kArchivePath = "/download/v2/REDODOruriz-v2.zip";

// The release service and its downloads: answers by path, 404 for any other.
class PluginUpdateTest : public testing::Test {
protected:
    // The release service's origin and owner come from the settings, so all release requests reach
    // the test server.
    PluginUpdateTest() {
        settings.releaseApiOrigin = server.Origin();
        settings.releaseOwner = "varnholm";
        Answer(kArchivePath, ScriptedResponse::Text(200, archiveV2, "application/zip"));
        AnswerRelease("v2", {{"REDODOruriz-v2.zip", kArchivePath}});
    }

    void Answer(const std::string& path, ScriptedResponse response) {
        // The server's handler takes the same lock when it looks up a path, so answers can be
        // replaced while the server runs.
        const std::scoped_lock lock(mutex_);
        answers_[path] = std::move(response);
    }

    // A release document with the tag (JSON text as given) and the assets (name, path on the server).
    void AnswerRelease(const std::string& tag,
                       const std::vector<std::pair<std::string, std::string>>& assets) {
        // A comma goes before every asset but the first. Two assets give {...},{...}.
        std::string list;
        for (const auto& [name, path] : assets) {
            list += std::string(list.empty() ? "" : ",") + R"({"name":")" + name +
                    R"(","browser_download_url":")" + server.Origin() + path + R"("})";
        }
        // The tag is placed between quotes, so "v2" becomes "tag_name":"v2".
        AnswerReleaseText(R"({"tag_name":")" + tag + R"(","assets":[)" + list + "]}");
    }
    void AnswerReleaseText(const std::string& body) {
        Answer(kReleasePath, ScriptedResponse::Json(200, body));
    }

    // Without a version, no .version file is written, which is how a plugin of unknown version is
    // set up.
    void Install(const std::string& dll, const std::optional<std::string>& version) const {
        launcherFolder.WriteFile("REDODOruriz/REDODOruriz.dll", dll);
        if (version) {
            launcherFolder.WriteFile("REDODOruriz/.version", *version);
        }
    }

    // The context is built anew on each call, so changes to client, pluginInstalled or
    // archiveLimit made before a call take effect in it.
    void Update(FakeWindow& page) {
        UpdatePlugin(page, PluginUpdateContext{.releaseAddress = PluginReleaseAddress(settings),
                                               .launcherFolder = launcherFolder.Path(),
                                               .client = client,
                                               .pluginInstalled = pluginInstalled,
                                               .archiveSizeLimit = archiveLimit});
    }

    // Requests pile up over the fixture's lifetime, so this includes earlier calls. A test that
    // wants only its own requests slices from an earlier RequestCount.
    std::vector<std::string> RequestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server.Requests()) {
            paths.push_back(request.target);
        }
        return paths;
    }

    std::string Plugin(const std::string& name) const {
        return launcherFolder.ReadFile("REDODOruriz/" + name);
    }

    // Declared before server, so the archive already exists when the server's handler can serve
    // it. The nested lang/de.json checks that subfolders are unpacked.
    const std::string archiveV2 = testkit::MakeZipArchiveText({
        {"REDODOruriz.dll", "plugin v2", std::nullopt},
        {"lang/de.json", "{}", std::nullopt},
    });
    HttpsTestServer server{[this](const ReceivedRequest& request) {
        const std::scoped_lock lock(mutex_);
        const auto found = answers_.find(request.target);
        // A path without an answer gets a 404 with an empty body. A found answer is returned as a
        // copy, so the map can change afterwards.
        return found == answers_.end() ? ScriptedResponse::Text(404, "") : found->second;
    }};
    BuildSettings settings;
    TempFolder launcherFolder;
    // The client checks TLS against the test server's CA. Tests can replace it before calling
    // Update.
    std::shared_ptr<net::HttpClient> client = std::make_shared<net::HttpClient>(
        net::MakeCurlTransport(net::TransportOptions{.caBundle = HttpsTestServer::CaBundlePath()}));
    // Atomic, as UpdatePlugin writes the flag it is given.
    std::atomic<bool> pluginInstalled{false};
    // Starts at the launcher's normal limit. One failure case lowers it, and the loop restores it.
    std::uint64_t archiveLimit = kGameArchiveDownloadLimit;
    FakeWindow window;

private:
    std::mutex mutex_;
    std::map<std::string, ScriptedResponse> answers_;
};

TEST_F(PluginUpdateTest, AFirstInstallUnpacksTheArchiveRecordsTheTagAndSetsTheFlag) {
    Update(window);

    // A first install sends three lines in this order, with the tag shown in quotes.
    EXPECT_THAT(window.SentLines(),
                ElementsAre("Prüfe auf neue Version des REDODOruriz...", "Lade REDODOruriz 'v2' herunter...",
                            "REDODOruriz 'v2' erfolgreich abgelegt"));
    EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v2");
    EXPECT_EQ(Plugin("lang/de.json"), "{}");
    EXPECT_EQ(Plugin(".version"), "v2");
    EXPECT_TRUE(pluginInstalled);

    const auto requests = server.Requests();
    ASSERT_THAT(RequestedPaths(), ElementsAre(kReleasePath, kArchivePath));
    EXPECT_EQ(requests[0].method, "GET");
    // The release request sends the launcher's user agent and asks for GitHub's JSON media type.
    // The archive download must not send that Accept value.
    EXPECT_EQ(requests[0].Header("User-Agent"), "RODazuvavi");
    EXPECT_EQ(requests[0].Header("Accept"), "application/vnd.github+json");
    EXPECT_NE(requests[1].Header("Accept"), "application/vnd.github+json");
}

TEST_F(PluginUpdateTest, TheInstalledTagMustMatchExactlyToSkipTheDownload) {
    struct Case {
        std::optional<std::string> recorded; // nothing: no ".version"
        bool downloaded;
    };
    // Only the exact tag, or the tag after a UTF-8 byte order mark, skips the download. Another
    // letter case, a newline, a leading blank, CRLF, an empty file or a missing file all lead to a
    // new download.
    const std::vector<Case> cases = {
        {"v2", false}, {"\xEF\xBB\xBFv2", false}, {"V2", true}, {"v2\n", true},
        {" v2", true}, {"v2\r\n", true},          {"", true},   {std::nullopt, true},
    };
    for (const auto& [recorded, downloaded] : cases) {
        const auto label = recorded.value_or("(keine Datei)");
        Install("plugin v1", recorded);
        FakeWindow page;
        // Counting first lets the check below see only this case's requests.
        const auto before = server.RequestCount();

        Update(page);

        const auto lines = page.SentLines();
        ASSERT_FALSE(lines.empty()) << label;
        if (downloaded) {
            EXPECT_EQ(lines.back(), "REDODOruriz 'v2' erfolgreich abgelegt") << label;
            EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v2") << label;
            EXPECT_EQ(Plugin(".version"), "v2") << label;
        } else {
            EXPECT_THAT(lines, ElementsAre("Prüfe auf neue Version des REDODOruriz...",
                                           "REDODOruriz liegt bereits in Version 'v2' vor."))
                << label;
            EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v1") << label;
            const auto paths = RequestedPaths();
            EXPECT_THAT(std::vector(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
                        ElementsAre(kReleasePath))
                << label;
        }
        // Removing the plugin folder lets each case start from its own install.
        std::filesystem::remove_all(launcherFolder / "REDODOruriz");
    }
}

TEST_F(PluginUpdateTest, AnUpdateOfAnExistingPluginLeavesTheFlagAsItWas) {
    // An existing v1 install makes this an update rather than a first install, so the flag keeps
    // whatever value it had.
    for (const bool flag : {false, true}) {
        Install("plugin v1", "v1");
        pluginInstalled = flag;
        Update(window);
        EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v2");
        EXPECT_EQ(pluginInstalled, flag);
    }
}

TEST_F(PluginUpdateTest, AReleaseWithoutTagOrArchiveIsReportedWithoutADownload) {
    // A null tag, an asset that is not a zip, and an empty asset list are all reported as a
    // release without a zip archive.
    const std::vector<std::string> bodies = {
        R"({"tag_name":null,"assets":[{"name":"REDODOruriz.zip","browser_download_url":"https://x/a.zip"}]})",
        R"({"tag_name":"v2","assets":[{"name":"REDODOruriz.tar.gz","browser_download_url":"https://x/a"}]})",
        R"({"tag_name":"v2","assets":[]})",
    };
    for (const auto& body : bodies) {
        AnswerReleaseText(body);
        FakeWindow page;
        Update(page);
        EXPECT_THAT(page.SentLines(),
                    ElementsAre("Prüfe auf neue Version des REDODOruriz...",
                                "REDODOruriz-Release enthält kein Zip-Archiv! Bitte melden."))
            << body;
    }
    // Every request went to the release path, so no download was tried.
    EXPECT_THAT(RequestedPaths(), testing::Each(kReleasePath));
    EXPECT_FALSE(std::filesystem::exists(launcherFolder / "REDODOruriz"));
}

TEST_F(PluginUpdateTest, TheAssetIsChosenByItsNameAndTheFirstMatchIsDownloaded) {
    // The null name and the .sha256 name are passed over, and the lower-case .ZIP name matches
    // first. The later REDODOruriz.zip points at port 1 and would fail if it were requested.
    AnswerReleaseText(
        R"({"tag_name":"v2","assets":[)"
        R"({"name":null,"browser_download_url":"https://127.0.0.1:1/null"},)"
        R"({"name":"REDODOruriz-v2.zip.sha256","browser_download_url":"https://127.0.0.1:1/sum"},)"
        R"({"name":"redodoruriz-v2.ZIP","browser_download_url":")" +
        server.Origin() + kArchivePath +
        R"("},)"
        R"({"name":"REDODOruriz.zip","browser_download_url":"https://127.0.0.1:1/second"}]})");
    Update(window);
    EXPECT_THAT(RequestedPaths(), ElementsAre(kReleasePath, kArchivePath));
    EXPECT_EQ(Plugin(".version"), "v2");
}

TEST_F(PluginUpdateTest, FailuresBecomeALineAndLeaveTheInstalledPluginAsItWas) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string fragment; // of the line after the prefix
    };
    // Each case breaks one step: the release's status, body or shape, the connection, the size,
    // the archive's status or bytes, an entry that leaves the folder, or the archive size limit.
    const std::vector<Case> cases = {
        {"release refused",
         [&] { Answer(kReleasePath, ScriptedResponse::Json(403, R"({"message":"rate"})")); }, "403"},
        {"release missing", [&] { Answer(kReleasePath, ScriptedResponse::Text(404, "")); }, "404"},
        {"release not JSON", [&] { AnswerReleaseText("<html></html>"); }, "Kein gültiges JSON"},
        {"asset without name",
         [&] { AnswerReleaseText(R"({"tag_name":"v2","assets":[{"browser_download_url":"https://x"}]})"); },
         "'name' fehlt"},
        {"tag of the wrong kind", [&] { AnswerReleaseText(R"({"tag_name":2,"assets":[]})"); }, "'tag_name'"},
        {"connection closed", [&] { Answer(kReleasePath, ScriptedResponse::CloseWithoutAnswer()); }, ""},
        {"release of 64 MiB",
         [&] {
             // The body alone holds 64 MiB of x, and the client refuses it as too large, naming
             // the release address.
             AnswerReleaseText(R"({"tag_name":"v2","assets":[],"body":")" +
                               std::string(64 * 1024 * 1024, 'x') + R"("})");
         },
         "Die Antwort des Servers ist zu groß (GET " + PluginReleaseAddress(settings) + ")"},
        {"archive missing", [&] { Answer(kArchivePath, ScriptedResponse::Text(404, "")); }, "404"},
        {"archive broken",
         [&] {
             // The text starts with a zip local header signature but holds no archive after it.
             Answer(kArchivePath, ScriptedResponse::Text(200, "PK\x03\x04 kein Archiv", "application/zip"));
         },
         ""},
        {"archive truncated",
         [&] {
             auto archive =
                 testkit::MakeZipArchiveText({{"REDODOruriz.dll", std::string(4096, 'x'), std::nullopt}});
             // Cutting the archive in half loses its end, including the central directory.
             archive.resize(archive.size() / 2);
             Answer(kArchivePath, ScriptedResponse::Text(200, archive, "application/zip"));
         },
         ""},
        {"archive climbing out",
         [&] {
             // The entry ../outside would land beside the plugin folder. The failure line must
             // name it, and the check below confirms nothing was written there.
             Answer(kArchivePath, ScriptedResponse::Text(
                                      200,
                                      testkit::MakeZipArchiveText({{"REDODOruriz.dll", "v2", std::nullopt},
                                                                   {"../outside", "x", std::nullopt}}),
                                      "application/zip"));
         },
         "../outside"},
        {"archive beyond its limit",
         [&] {
             // The limit drops to 64 KiB, which is 65536 bytes, while the server would send 300
             // MiB. The line names the limit, so the download stops once it passes 65536 bytes.
             archiveLimit = 64 * 1024;
             Answer(kArchivePath, ScriptedResponse::Generated(300ULL * 1024 * 1024,
                                                              [](std::uint64_t, std::span<char> piece) {
                                                                  std::fill(piece.begin(), piece.end(), 'x');
                                                              }));
         },
         "Die Antwort des Servers ist zu groß (GET " + server.Origin() + kArchivePath +
             ": mehr als 65536 Bytes)"},
    };
    for (const auto& [what, arrange, fragment] : cases) {
        Install("plugin v1", "v1");
        // The folder's entries before the update are kept, so leftovers from a failed update show
        // up as a difference.
        const auto entriesBefore = testkit::Entries(launcherFolder / "REDODOruriz");
        arrange();
        FakeWindow page;

        Update(page);

        const auto lines = page.SentLines();
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_THAT(lines.back(), StartsWith("REDODOruriz konnte nicht aktualisiert werden: ")) << what;
        EXPECT_THAT(lines.back(), testing::HasSubstr(fragment)) << what;
        EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v1") << what;
        EXPECT_EQ(Plugin(".version"), "v1") << what;
        EXPECT_EQ(testkit::Entries(launcherFolder / "REDODOruriz"), entriesBefore) << what;
        EXPECT_FALSE(std::filesystem::exists(launcherFolder / "outside")) << what;
        EXPECT_FALSE(pluginInstalled) << what;
        // A failed update must not close the page.
        EXPECT_EQ(page.CloseCount(), 0) << what;

        // Back to the good release and archive for the next case.
        archiveLimit = kGameArchiveDownloadLimit;
        AnswerRelease("v2", {{"REDODOruriz-v2.zip", kArchivePath}});
        Answer(kArchivePath,
               ScriptedResponse::Text(
                   200, testkit::MakeZipArchiveText({{"REDODOruriz.dll", "plugin v2", std::nullopt}}),
                   "application/zip"));
    }
}

std::string Sha256Of(const std::string& bytes) {
    StreamingDigest digest(DigestAlgorithm::Sha256);
    digest.Update(bytes);
    return digest.HexValue();
}

TEST_F(PluginUpdateTest, TheArchiveMustMatchTheDigestTheReleaseNames) {
    struct Case {
        const char* what;
        std::optional<std::string> digest;  // the asset's member as JSON text; nothing: no member
        std::optional<std::string> refusal; // nothing: installed
    };
    const std::string sha256 = Sha256Of(archiveV2);
    // Appending one byte gives a valid SHA-256 of different bytes, so it cannot match the archive.
    const std::string otherSha256 = Sha256Of(archiveV2 + " ");
    // The algorithm name and the hex digits match regardless of case. A missing or null digest
    // installs without a check. A mismatch and an unknown algorithm are refused with their own
    // lines.
    const std::vector<Case> cases = {
        {"matching", "\"sha256:" + sha256 + "\"", std::nullopt},
        {"matching in capitals", "\"SHA256:" + UpperAscii(sha256) + "\"", std::nullopt},
        {"no digest", std::nullopt, std::nullopt},
        {"null", "null", std::nullopt},
        {"of another archive", "\"sha256:" + otherSha256 + "\"",
         "Das heruntergeladene Archiv passt nicht zur Prüfsumme des Releases ('sha256:" + otherSha256 + "')"},
        {"of an unknown kind", "\"crc32:1c291ca3\"",
         "Das Release nennt eine Prüfsumme unbekannter Art: 'crc32:1c291ca3'"},
    };
    for (const auto& [what, digest, refusal] : cases) {
        // Each digest case runs both as a first install and over v1. On refusal, v1 must stay
        // exactly as it was, or no folder may appear at all.
        for (const bool installedBefore : {false, true}) {
            const std::string label =
                std::string(what) + (installedBefore ? ", v1 installed" : ", first install");
            std::filesystem::remove_all(launcherFolder / "REDODOruriz");
            if (installedBefore) {
                Install("plugin v1", "v1");
            }
            AnswerReleaseText(R"({"tag_name":"v2","assets":[{"name":"REDODOruriz-v2.zip",)"
                              R"("browser_download_url":")" +
                              server.Origin() + kArchivePath + "\"" +
                              (digest ? R"(,"digest":)" + *digest : std::string()) + "}]}");
            // The flag is reset each time, so the expectation below is that only a first install
            // sets it.
            pluginInstalled = false;
            FakeWindow page;

            Update(page);

            const auto lines = page.SentLines();
            ASSERT_FALSE(lines.empty()) << label;
            if (refusal) {
                EXPECT_EQ(lines.back(), "REDODOruriz konnte nicht aktualisiert werden: " + *refusal) << label;
                EXPECT_FALSE(pluginInstalled) << label;
                if (installedBefore) {
                    EXPECT_EQ(testkit::Entries(launcherFolder / "REDODOruriz"),
                              (std::set<std::string>{"REDODOruriz.dll", ".version"}))
                        << label;
                    EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v1") << label;
                    EXPECT_EQ(Plugin(".version"), "v1") << label;
                } else {
                    EXPECT_FALSE(std::filesystem::exists(launcherFolder / "REDODOruriz")) << label;
                }
            } else {
                EXPECT_EQ(lines.back(), "REDODOruriz 'v2' erfolgreich abgelegt") << label;
                EXPECT_EQ(Plugin("REDODOruriz.dll"), "plugin v2") << label;
                EXPECT_EQ(Plugin(".version"), "v2") << label;
                EXPECT_EQ(pluginInstalled, !installedBefore) << label;
            }
        }
    }
}

TEST_F(PluginUpdateTest, AnArchiveAddressThatIsNotHttpsIsRefusedBeforeAnyConnection) {
    // 0.0.0.0 is no loopback address, yet a connection to it reaches this host's listeners: a request
    // that got past the check would reach the archive's host.
    const HttpsTestServer archiveHost(
        [this](const ReceivedRequest&) { return ScriptedResponse::Text(200, archiveV2, "application/zip"); });
    // The address uses plain http, with the port of a real listener, so only the scheme check can
    // keep the download from happening.
    const std::string plainAddress = "http://0.0.0.0:" + std::to_string(archiveHost.Port()) + kArchivePath;
    AnswerReleaseText(R"({"tag_name":"v2","assets":[{"name":"REDODOruriz-v2.zip","browser_download_url":")" +
                      plainAddress + R"("}]})");

    Update(window);

    EXPECT_THAT(window.SentLines(),
                ElementsAre("Prüfe auf neue Version des REDODOruriz...", "Lade REDODOruriz 'v2' herunter...",
                            "REDODOruriz konnte nicht aktualisiert werden: Die Adresse '" + plainAddress +
                                "' ist keine sichere https-Adresse; aus ihr wird nichts installiert"));
    // The archive host saw no connection, so the refusal came before any network use.
    EXPECT_EQ(archiveHost.AcceptedConnections(), 0U);
    EXPECT_FALSE(std::filesystem::exists(launcherFolder / "REDODOruriz"));
    EXPECT_FALSE(pluginInstalled);
}

TEST_F(PluginUpdateTest, ADiskThatRefusesTheFolderBecomesALine) {
    // A file named REDODOruriz stands where the plugin folder goes, so creating the folder fails.
    // The line names that path.
    launcherFolder.WriteFile("REDODOruriz", "eine Datei statt eines Ordners");
    Update(window);
    const auto lines = window.SentLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), StartsWith("REDODOruriz konnte nicht aktualisiert werden: Dateifehler bei '" +
                                         (launcherFolder / "REDODOruriz").string() + "'"));
    EXPECT_FALSE(pluginInstalled);
}

TEST_F(PluginUpdateTest, AStopOfTheLauncherIsNoFailureToReport) {
    std::stop_source stop;
    // The client is given the stop token, and the stop is requested before Update. The
    // cancellation then comes out of UpdatePlugin as HttpCancelledError instead of becoming a
    // line.
    client = std::make_shared<net::HttpClient>(
        net::MakeCurlTransport(net::TransportOptions{.caBundle = HttpsTestServer::CaBundlePath()}),
        std::string(), stop.get_token());
    stop.request_stop();
    EXPECT_THROW(Update(window), net::HttpCancelledError);

    // Without a client, UpdatePlugin throws OperationCancelled.
    client.reset(); // the launcher has let go of its client
    EXPECT_THROW(Update(window), OperationCancelled);

    // Neither stop produced a failure line on the page.
    for (const auto& line : window.SentLines()) {
        EXPECT_THAT(line, testing::Not(StartsWith("REDODOruriz konnte nicht aktualisiert werden")));
    }
}

} // namespace
} // namespace launcher::game
