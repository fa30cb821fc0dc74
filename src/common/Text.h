#pragma once

// Small text helpers shared by every subsystem. Letter case is ASCII only: the texts compared here are
// protocol names, header names and URI parts, never words for the player.
//
// The launcher's strings are UTF-8. Text from outside (names in listings, folder names on disk) may not
// be: it reaches JSON, the page and the log only through ValidUtf8, and paths are converted to and from
// strings only through platform::PathFromUtf8 and platform::Utf8FromPath (platform/PathText.h).

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace launcher {

// Compares ASCII letters without regard to case; other bytes must be equal.
bool EqualsIgnoringCase(std::string_view left, std::string_view right);

std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);

// Without white space (blanks, tabs, line breaks, form feeds) at both ends.
std::string_view Trim(std::string_view text);

// Without any "/" at the end.
std::string WithoutTrailingSlashes(std::string_view text);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates, nothing
// beyond U+10FFFF.
bool IsUtf8(std::string_view text);

// The text as well-formed UTF-8: each piece that IsUtf8 refuses becomes U+FFFD, one for the longest start
// of a sequence that could still have been well-formed or else for a single byte (the Unicode standard's
// "maximal subpart"); everything else stays as it is.
std::string ValidUtf8(std::string_view text);

// A path as the player reads it: its text through ValidUtf8.
std::string PathForDisplay(const std::filesystem::path& path);

// Bytes as lower-case hexadecimal, two digits each, as digests are written.
std::string LowerHex(std::span<const unsigned char> bytes);

} // namespace launcher
