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
    sync::ClientUpdateRun(window, webDavClient_, propfindProperties_, stop_, std::move(checks))
        .Run(*folderPath, ultimaOnlineFolder);
}

} // namespace launcher::cloud
