// The client update run, started for the signed-in player on the game world's folder of the "+client"
// space; the run itself lives in sync/.

#include "cloud/NextcloudService.h"
#include "protocol/PhotinoMessage.h"
#include "sync/ClientUpdateRun.h"

namespace launcher::cloud {

void NextcloudService::UpdateClientFiles(ui::PhotinoWindow& window,
                                         const std::filesystem::path& ultimaOnlineFolder,
                                         sync::LocalFileChecks checks) {
    protocol::SendLine(window, "Frage Daten bei der Cloud an");
    const auto folderPath = FetchSpacePath(window, "/Varnholm");
    if (!folderPath) {
        return;
    }
    const auto listing = [this](const std::string& path, sync::ListingReporter report,
                                std::size_t requestsInFlight) {
        return FetchWebDavCollection("", path, true, std::move(report), requestsInFlight);
    };
    sync::ClientUpdateRun(window, webDavClient_, listing, stop_, std::move(checks))
        .Run(*folderPath, ultimaOnlineFolder);
}

} // namespace launcher::cloud
