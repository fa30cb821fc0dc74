/*
 * Reads a release document into a PluginRelease, checking each JSON element's kind as it goes and
 * naming the element in every reading error. ReadPluginRelease parses the text and requires an
 * object with "tag_name" and an "assets" list. ReadPluginArchive then scans the assets in order
 * until the first one whose name passes IsPluginArchiveName, and takes its download address and
 * optional digest.
 */
#include "game/PluginRelease.h"

#include "common/JsonRecords.h"
#include "common/Text.h"

namespace launcher::game {

namespace {

using Json = nlohmann::json;

// A missing member throws rather than reading as null, so an absent element and a null one are
// told apart.
const Json& Member(const Json& object, const std::string& name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        throw json::JsonReadError("Das JSON-Element '" + name + "' fehlt.");
    }
    return *found;
}

// The reading error names the element, as a release document holds several of each kind.
const Json& RequireKind(const Json& value, bool fits, std::string_view expected, const std::string& name) {
    // ThrowWrongKind is used only for its message: its error is caught and rethrown with the
    // element's name in front.
    if (!fits) {
        try {
            json::detail::ThrowWrongKind(expected, value);
        } catch (const json::JsonReadError& error) {
            throw json::JsonReadError("JSON-Element '" + name + "': " + error.what());
        }
    }
    return value;
}

std::optional<std::string> TextOrNull(const Json& value, const std::string& name) {
    if (value.is_null()) {
        return std::nullopt;
    }
    return RequireKind(value, value.is_string(), "ein Text", name).get<std::string>();
}

// The download address and digest of the first plugin archive among the assets.
void ReadPluginArchive(const Json& assets, PluginRelease& release) {
    // Each asset must be an object; a null name skips the asset, and the loop returns at the first
    // match, so later assets are never checked. Without a match the release keeps no download
    // address.
    for (const auto& asset : assets) {
        RequireKind(asset, asset.is_object(), "ein Objekt", "assets");
        const auto name = TextOrNull(Member(asset, "name"), "name");
        if (name && IsPluginArchiveName(*name)) {
            const auto& address = Member(asset, "browser_download_url");
            release.downloadAddress =
                RequireKind(address, address.is_string(), "ein Text", "browser_download_url")
                    .get<std::string>();
            // find is used because a missing digest is allowed, unlike the members read through
            // Member.
            const auto digest = asset.find("digest");
            if (digest != asset.end()) {
                release.digest = TextOrNull(*digest, "digest");
            }
            return;
        }
    }
}

} // namespace

bool IsPluginArchiveName(std::string_view name) {
    constexpr std::string_view prefix = "REDODOruriz";
    constexpr std::string_view suffix = ".zip";
    // The size checks come first so substr never reaches past a shorter name;
    // "redodoruriz-1.2.ZIP" matches, while "REDODOruriz.zip.sig" fails the suffix test.
    const bool startsWithPrefix =
        name.size() >= prefix.size() && EqualsIgnoringCase(name.substr(0, prefix.size()), prefix);
    const bool endsWithSuffix =
        name.size() >= suffix.size() && EqualsIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
    return startsWithPrefix && endsWithSuffix;
}

PluginRelease ReadPluginRelease(std::string_view body) {
    const auto document = json::ParseJson(body);
    if (!document.is_object()) {
        throw json::JsonReadError("Das Release-Dokument ist kein JSON-Objekt.");
    }
    PluginRelease release;
    release.tag = TextOrNull(Member(document, "tag_name"), "tag_name");
    const auto& assets = Member(document, "assets");
    RequireKind(assets, assets.is_array(), "eine Liste", "assets");
    ReadPluginArchive(assets, release);
    return release;
}

} // namespace launcher::game
