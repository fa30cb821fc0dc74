#pragma once

// The release document of the REDODOruriz plugin, as the release service answers for the latest
// release: its tag and the download address of its ZIP archive.

#include <optional>
#include <string>
#include <string_view>

namespace launcher::game {

struct PluginRelease {
    std::optional<std::string> tag;             // "tag_name"; nothing when null
    std::optional<std::string> downloadAddress; // of the first asset named "REDODOruriz*.zip"
    // That asset's "digest" as the release service computed it, e.g. "sha256:<hex>"; nothing when the
    // asset has none or null.
    std::optional<std::string> digest;
};

// True for "REDODOruriz<anything>.zip", letters compared without regard to ASCII case.
bool IsPluginArchiveName(std::string_view name);

// Reads the document. "tag_name" (text or null) and "assets" (a list) must be there; each asset looked
// at must have a "name" (text, or null to be skipped); the first asset whose name is that of a plugin
// archive must have a "browser_download_url" (text) and may have a "digest" (text or null). Assets
// after it are not looked at. Throws json::JsonReadError for a text that is not JSON or does not fit.
PluginRelease ReadPluginRelease(std::string_view body);

} // namespace launcher::game
