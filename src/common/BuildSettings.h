#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// The most bytes one archive download may bring, as this binary was built: the ClassicUO launcher's and
// the plugin's archives (1 GiB unless the build names another), and the launcher's own update (256 MiB).
extern const std::uint64_t kGameArchiveDownloadLimit;
extern const std::uint64_t kUpdateArchiveDownloadLimit;

// The origins, hosts and keys that are fixed when the launcher is built. Services receive them at
// construction, so tests and a local world can point them at loopback servers with their own CA.
struct BuildSettings {
    std::string version;            // four-part launcher version, e.g. 1.0.0.0
    std::string cloudBaseAddress;   // HTTPS origin of the cloud server
    std::string websiteBaseAddress; // HTTPS origin of the website
    std::string liveServerHost;     // game server
    std::string testServerHost;     // test game server
    std::string classicUoReleaseHost;
    std::string releaseApiOrigin;
    std::string releaseOwner;
    std::string caBundle; // empty: the system trust store
    // Ed25519 public keys that launcher updates must be signed with, base64, separated by commas or
    // semicolons; empty: updates are installed on the website's checksum alone.
    std::string releaseKeys;
    std::uint64_t gameArchiveDownloadLimit = kGameArchiveDownloadLimit;
    std::uint64_t updateArchiveDownloadLimit = kUpdateArchiveDownloadLimit;

    // The values this binary was built with.
    static BuildSettings FromBuild();
};

} // namespace launcher
