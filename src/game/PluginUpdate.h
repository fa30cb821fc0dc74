#pragma once

// Keeping the REDODOruriz plugin at its latest release: the release service names the newest tag and
// its ZIP archive; the archive is unpacked into the plugin's folder, and ".version" there remembers the
// tag that lies on disk.

#include "common/BuildSettings.h"
#include "net/HttpClient.h"
#include "ui/PhotinoWindow.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace launcher::game {

// The release service's document of the latest release.
std::string PluginReleaseAddress(const BuildSettings& settings);

struct PluginUpdateContext {
    std::string releaseAddress;
    std::filesystem::path launcherFolder; // the ClassicUO launcher's folder, absolute
    // Empty once the launcher stops.
    std::shared_ptr<net::HttpClient> client;
    // Set when the plugin was not there before this update; never cleared here.
    std::atomic<bool>& pluginInstalled;
    // The most bytes the release's archive may have.
    std::uint64_t archiveSizeLimit = kGameArchiveDownloadLimit;
};

// Brings the plugin to the latest release, telling the player on the window. When the release names a
// digest of the archive ("sha256:<hex>"), an archive that does not match it is not unpacked. A failure
// of any kind becomes the line "REDODOruriz konnte nicht aktualisiert werden: <reason>" and leaves the
// plugin as it was; only a stop of the launcher (OperationCancelled, net::HttpCancelledError) leaves as
// an exception.
void UpdatePlugin(ui::PhotinoWindow& window, const PluginUpdateContext& context);

} // namespace launcher::game
