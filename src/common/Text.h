#pragma once

// Small text helpers shared by every subsystem. Letter case is ASCII only: the texts compared here are
// protocol names, header names and URI parts, never words for the player.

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

// Bytes as lower-case hexadecimal, two digits each, as digests are written.
std::string LowerHex(std::span<const unsigned char> bytes);

} // namespace launcher
