#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace launcher::forum {

// Reads a JSON array only as far as its first element and stops there: what follows that element is
// never looked at, so a later element that is broken, or a text cut off after the first element, does
// not matter. Nothing for an empty array. A leading UTF-8 byte order mark is skipped.
//
// Throws json::JsonReadError when the text is not JSON up to the end of the first element, is not an
// array, or nests deeper than json::kMaximumJsonDepth. Like json::ParseJson, the message names the
// position of a fault and never quotes the text.
std::optional<nlohmann::json> ReadFirstArrayElement(std::string_view text);

} // namespace launcher::forum
