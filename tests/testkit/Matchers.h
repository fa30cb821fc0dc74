#pragma once

// Matchers the tests share.

#include <gmock/gmock.h>
#include <regex>
#include <string>

namespace launcher::testkit {

// The whole text matches the ECMAScript pattern. GoogleTest's own MatchesRegex uses a reduced syntax on
// Windows, without classes or counts.
MATCHER_P(FullyMatches, pattern, "matches the regular expression " + std::string(pattern)) {
    return std::regex_match(std::string(arg), std::regex(pattern));
}

} // namespace launcher::testkit
