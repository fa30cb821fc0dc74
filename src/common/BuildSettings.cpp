/*
 * Copies the values generated into the build's settings header into BuildSettings and into the two
 * download limits that its fields default to.
 */
#include "common/BuildSettings.h"

#include "BuildSettingsValues.h"

namespace launcher {

// Kept as globals so that BuildSettings' default member initializers, and code outside this file,
// read the built values.
const std::uint64_t kGameArchiveDownloadLimit = build::kGameArchiveDownloadLimit;
const std::uint64_t kUpdateArchiveDownloadLimit = build::kUpdateArchiveDownloadLimit;

// The two limit fields are not set here and keep their defaults, which are the globals above.
BuildSettings BuildSettings::FromBuild() {
    return BuildSettings{
        .version = build::kVersion,
        .cloudBaseAddress = build::kCloudBaseAddress,
        .websiteBaseAddress = build::kWebsiteBaseAddress,
        .liveServerHost = build::kLiveServerHost,
        .testServerHost = build::kTestServerHost,
        .classicUoReleaseHost = build::kClassicUoReleaseHost,
        .releaseApiOrigin = build::kReleaseApiOrigin,
        .releaseOwner = build::kReleaseOwner,
        .caBundle = build::kCaBundle,
        .releaseKeys = build::kReleaseKeys,
    };
}

} // namespace launcher
