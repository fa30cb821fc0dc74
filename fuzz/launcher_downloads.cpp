// The website's list of launcher archives: update::ReadLauncherDownloads, then the choice of the newest
// archive for this system and the digest its algorithm names, as the self-update makes them.

#include "FuzzSupport.h"
#include "update/Checksum.h"
#include "update/LauncherDownloads.h"

#include <optional>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::update;
    std::optional<LauncherDownloadsResponse> answer;
    try {
        answer = ReadLauncherDownloads(launcher::fuzz::AsText(data, size));
    } catch (const launcher::json::JsonReadError&) {
        return 0;
    }
    if (!answer) {
        return 0;
    }
    static_cast<void>(ComputeChecksum(answer->Algorithm, std::as_bytes(std::span(data, size))));
    for (const std::string_view platform : {"linux", "win", "osx"}) {
        const std::optional<LauncherCandidate> newest = NewestLauncherDownload(*answer, platform);
        if (newest) {
            // The version shown to the player is read back as the same version.
            launcher::fuzz::Require(LauncherVersion::Parse(newest->version.ToString()) == newest->version,
                                    "a launcher version reads back from its text");
        }
    }
    return 0;
}
