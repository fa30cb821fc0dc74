/*
 * Keeps the plugin at its latest release. UpdatePlugin runs BringToLatestRelease, which fetches
 * the release document and compares its tag with the one stored in the plugin folder's ".version"
 * file. Only when the two differ does it call InstallRelease, which derives the digest checks,
 * downloads the archive into the plugin folder, refuses it on a digest mismatch, unpacks it and
 * then writes the tag. Failures other than the two cancellation kinds become a line on the window;
 * those two are rethrown so a stop reaches the caller.
 */
#include "game/PluginUpdate.h"

#include "common/Digest.h"
#include "common/FailureText.h"
#include "common/FileReplacement.h"
#include "common/ZipExtraction.h"
#include "game/ReleaseDownloads.h"
#include "game/GameStart.h"
#include "game/PluginRelease.h"
#include "protocol/PhotinoMessage.h"

#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace launcher::game {

namespace {

// UTF-8 byte order mark; a version file written with one would otherwise never compare equal to
// the release tag.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::filesystem::path VersionFile(const std::filesystem::path& launcherFolder) {
    return PluginFolder(launcherFolder) / ".version";
}

std::string ReadWholeText(const std::filesystem::path& file) {
    std::string text = ReadReplaceableFile(file);
    if (text.starts_with(kByteOrderMark)) {
        text.erase(0, kByteOrderMark.size());
    }
    return text;
}

// The tag the plugin on disk was installed from; nothing when there is no record of one.
std::optional<std::string> InstalledTag(const std::filesystem::path& launcherFolder) {
    // A missing folder or version file gives no tag, which never equals the release's tag, so the
    // release gets installed.
    const auto versionFile = VersionFile(launcherFolder);
    if (!std::filesystem::is_directory(PluginFolder(launcherFolder)) ||
        !std::filesystem::exists(versionFile)) {
        return std::nullopt;
    }
    // The whole content after the mark is taken as the tag, so a trailing line break in the file
    // makes it differ from the release tag.
    return ReadWholeText(versionFile);
}

PluginRelease FetchLatestRelease(net::HttpClient& client, const std::string& releaseAddress) {
    // The two header fields go out besides the client's own; FetchWhole throws for a status
    // outside 2xx, so only a successful body is parsed.
    const auto response =
        FetchWhole(client, GetRequest(releaseAddress, {{"User-Agent", "RODazuvavi"},
                                                       {"Accept", "application/vnd.github+json"}}));
    return ReadPluginRelease(response.body);
}

// A release whose archive the launcher does not install; the message is the player's reason.
class ReleaseRefused : public OutsideWorldError {
public:
    using OutsideWorldError::OutsideWorldError;
};

// The check the release document asks for with its digest ("sha256:<hex>"); none without a digest.
std::vector<net::DigestCheck> DigestChecks(const std::optional<std::string>& digest) {
    // For example "sha256:ab12" splits at the first colon into the name "sha256", which is looked
    // up, and the expected value "ab12". A digest with no colon or an unknown name refuses the
    // release instead of installing it unchecked.
    if (!digest) {
        return {};
    }
    const auto colon = digest->find(':');
    const auto algorithm = colon == std::string::npos
                               ? std::nullopt
                               : DigestAlgorithmNamed(std::string_view(*digest).substr(0, colon));
    if (!algorithm) {
        throw ReleaseRefused("Das Release nennt eine Prüfsumme unbekannter Art: '" + *digest + "'");
    }
    return {net::DigestCheck{*algorithm, digest->substr(colon + 1)}};
}

// Takes the plugin folder away again when this update created it and left nothing in it; a folder
// holding anything stays.
class FolderCreatedForTheUpdate {
public:
    // existed_ is taken at construction, before the download can create the folder.
    explicit FolderCreatedForTheUpdate(std::filesystem::path folder)
        : folder_(std::move(folder)), existed_(std::filesystem::exists(folder_)) {}
    // The error_code overload is used, so a folder that is not empty simply stays and the
    // destructor never throws.
    ~FolderCreatedForTheUpdate() {
        if (!existed_) {
            std::error_code notEmpty;
            std::filesystem::remove(folder_, notEmpty);
        }
    }
    FolderCreatedForTheUpdate(const FolderCreatedForTheUpdate&) = delete;
    FolderCreatedForTheUpdate& operator=(const FolderCreatedForTheUpdate&) = delete;

private:
    std::filesystem::path folder_;
    bool existed_;
};

void InstallRelease(ui::PhotinoWindow& window, net::HttpClient& client, const PluginRelease& release,
                    const PluginUpdateContext& context) {
    const std::string& tag = *release.tag;
    const auto checks = DigestChecks(release.digest);
    protocol::SendLine(window, "Lade REDODOruriz '" + tag + "' herunter...");
    // Checked before the download, so a DLL from an earlier install does not count as newly
    // installed.
    const bool newlyInstalled = !std::filesystem::is_regular_file(PluginDllPath(context.launcherFolder));
    const auto pluginFolder = PluginFolder(context.launcherFolder);
    // Declared before the archive, so it is destroyed after the archive and takes away a folder
    // this update created if nothing was left in it.
    const FolderCreatedForTheUpdate folder(pluginFolder);
    const auto archive = FetchArchive(window, client, *release.downloadAddress, pluginFolder,
                                      "REDODOruriz '" + tag + "'", context.archiveSizeLimit, checks);
    // A mismatch stops before extraction, so the plugin folder's unpacked files and the version
    // file stay as they were.
    if (!archive->Result().digestsMatch) {
        throw ReleaseRefused("Das heruntergeladene Archiv passt nicht zur Prüfsumme des Releases ('" +
                             *release.digest + "')");
    }
    ExtractZipArchive(archive->File(), pluginFolder);
    // The tag is written only after a successful unpack, so a failed extraction keeps the old tag
    // and the next update tries again.
    ReplaceFile(VersionFile(context.launcherFolder), tag);
    // The flag is only ever set here, never cleared, so once any update installs the plugin fresh,
    // readers of the flag see true.
    if (newlyInstalled) {
        context.pluginInstalled = true;
    }
    protocol::SendLine(window, "REDODOruriz '" + tag + "' erfolgreich abgelegt");
}

void BringToLatestRelease(ui::PhotinoWindow& window, const PluginUpdateContext& context) {
    protocol::SendLine(window, "Prüfe auf neue Version des REDODOruriz...");
    // An empty client means the launcher is stopping; the OperationCancelled thrown here is passed
    // on by UpdatePlugin.
    auto& client = RequireClient(context.client);
    const auto release = FetchLatestRelease(client, context.releaseAddress);
    // A release without a tag or a plugin archive can be neither installed nor recorded; it is
    // reported and the update ends without an exception.
    if (!release.tag || !release.downloadAddress) {
        protocol::SendLine(window, "REDODOruriz-Release enthält kein Zip-Archiv! Bitte melden.");
        return;
    }
    if (InstalledTag(context.launcherFolder) == release.tag) {
        protocol::SendLine(window, "REDODOruriz liegt bereits in Version '" + *release.tag + "' vor.");
        return;
    }
    InstallRelease(window, client, release, context);
}

} // namespace

// Yields "<origin>/repos/<owner>/REDODOruriz/releases/latest" from the settings' origin and owner.
std::string PluginReleaseAddress(const BuildSettings& settings) {
    return settings.releaseApiOrigin + "/repos/" + settings.releaseOwner + "/REDODOruriz/releases/latest";
}

void UpdatePlugin(ui::PhotinoWindow& window, const PluginUpdateContext& context) {
    // The two cancellation kinds are caught first and rethrown so a stop is not swallowed. Any
    // other std::exception becomes a line, with OutsideFailureText preferred and what() as the
    // fallback.
    try {
        BringToLatestRelease(window, context);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const net::HttpCancelledError&) {
        throw;
    } catch (const std::exception& failure) {
        protocol::SendLine(window, "REDODOruriz konnte nicht aktualisiert werden: " +
                                       OutsideFailureText(std::current_exception()).value_or(failure.what()));
    }
}

} // namespace launcher::game
