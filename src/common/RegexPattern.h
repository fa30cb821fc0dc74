#pragma once

// Regular expressions through PCRE2, with the patterns written as PCRE2 reads them: named groups
// "(?<name>...)", "\d" for the ASCII digits only, "$" also before one final line feed. Texts are bytes;
// letter case is ignored for ASCII letters only.
//
// Threading: a compiled pattern is only read by matching, so one pattern serves matches from many
// threads at once; every match keeps its own results.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace launcher {

struct RegexOptions {
    bool ignoreCase = false; // the whole pattern, like PCRE2_CASELESS
};

class RegexMatch;

class RegexPattern {
public:
    // Compiles the pattern, to machine code where PCRE2 can. Throws std::invalid_argument with PCRE2's
    // complaint and its position for a pattern that does not compile.
    explicit RegexPattern(std::string_view pattern, RegexOptions options = {});
    ~RegexPattern();
    RegexPattern(RegexPattern&&) noexcept;
    RegexPattern& operator=(RegexPattern&&) noexcept;

    // The first match in text, searched from its start; anchors decide whether it must cover the whole
    // text. Nothing when there is no match. Throws std::runtime_error when PCRE2 gives up on the text
    // (a match or depth limit).
    std::optional<RegexMatch> Match(std::string_view text) const;

    // The number of the group of that name. Throws std::invalid_argument when the pattern has none.
    int GroupNumber(std::string_view name) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

// One match of a pattern. It refers to the pattern and to the text it was found in: both must outlive it.
class RegexMatch {
public:
    // The part of the text the named group matched; empty when the group took no part in the match.
    // Throws std::invalid_argument when the pattern has no group of that name.
    std::string_view Group(std::string_view name) const;
    // The same by group number (0: the whole match); std::invalid_argument for a number the pattern
    // does not have.
    std::string_view Group(int number) const;

private:
    friend class RegexPattern;
    RegexMatch(const RegexPattern& pattern, std::string_view text, std::vector<std::size_t> offsets);

    const RegexPattern* pattern_;
    std::string_view text_;
    // Start and end of each group in turn; both std::string_view::npos for a group that took no part.
    std::vector<std::size_t> offsets_;
};

} // namespace launcher
