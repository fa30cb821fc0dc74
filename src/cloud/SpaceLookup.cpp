// The game client's files lie in the cloud's project space "+client"; WebDAV addresses a space by its
// identifier only, which the drives list names.

#include "cloud/NextcloudService.h"
#include "cloud/ReadJson.h"
#include "common/Text.h"
#include "net/Url.h"
#include "protocol/PhotinoMessage.h"

#include <algorithm>
#include <iostream>

namespace launcher::cloud {

namespace {
// Joins the names as "A', 'B", which the message wraps in quotes. An unnamed drive adds empty
// text, and no drives give empty text.
std::string AvailableSpaceNames(const DrivesResponse& drives) {
    std::string names;
    const auto& listed = drives.Value.value_or(std::vector<Drive>{});
    for (std::size_t index = 0; index < listed.size(); ++index) {
        names += (index == 0 ? "" : "', '") + listed[index].Name.value_or("");
    }
    return names;
}
} // namespace

// A remembered identifier skips the request. Otherwise the project drives are asked for through
// the main client, which carries the bearer header only while logged in.
std::optional<std::string> NextcloudService::FetchWebdavSpaceId(ui::PhotinoWindow& window) {
    if (auto known = SpaceId()) {
        return known;
    }
    // The filter is percent-encoded as query data, so its blanks and quotes travel encoded.
    const auto target =
        "/graph/v1.0/me/drives?$filter=" + net::PercentEncodeDataString("driveType eq 'project'");
    const auto response = mainClient_.Get(target);
    if (!response.IsSuccessStatusCode()) {
        protocol::SendLine(window, "Die Spaces der Cloud konnten nicht abgefragt werden: " + response.method +
                                       " '" + response.requestUri + "' - '" + response.reasonPhrase + "'");
        return std::nullopt;
    }
    const auto drives = ReadJson<DrivesResponse>(window, response);
    if (!drives) {
        return std::nullopt;
    }
    // The first drive whose name matches "+client" with letter case ignored is chosen; a match
    // without an Id is reported as not found.
    const Drive* chosen = nullptr;
    if (drives->Value) {
        const auto found = std::find_if(drives->Value->begin(), drives->Value->end(), [](const Drive& drive) {
            return EqualsIgnoringCase(drive.Name.value_or(""), kClientSpaceName);
        });
        chosen = found == drives->Value->end() ? nullptr : &*found;
    }
    if (chosen == nullptr || !chosen->Id) {
        protocol::SendLine(window, "Der Space '" + std::string(kClientSpaceName) +
                                       "' wurde nicht gefunden - verfügbar sind '" +
                                       AvailableSpaceNames(*drives) +
                                       "'. Bitte den Serverbetreiber informieren!");
        return std::nullopt;
    }
    // Remembered through SetSpaceId until logout, so later calls return it without asking the
    // server.
    SetSpaceId(*chosen->Id);
    std::cout << "Space '" << chosen->Name.value_or("") << "' ('" << chosen->DriveAlias.value_or("")
              << "') hat die Id '" << *chosen->Id << "'" << std::endl;
    return chosen->Id;
}

std::optional<std::string> NextcloudService::FetchSpacePath(ui::PhotinoWindow& window,
                                                            const std::string& suffix) {
    const auto spaceId = FetchWebdavSpaceId(window);
    if (!spaceId) {
        return std::nullopt;
    }
    // Example: space id "abc" with suffix "/Client" gives "/dav/spaces/abc/Client".
    return "/dav/spaces/" + *spaceId + suffix;
}

} // namespace launcher::cloud
