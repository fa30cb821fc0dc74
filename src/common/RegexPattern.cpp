/*
 * Wraps the 8-bit PCRE2 library. The constructor compiles the pattern once, caseless on request,
 * and tries JIT compilation. Each Match call creates its own match data, copies the offset pairs
 * into a vector with npos for unset groups, and returns a RegexMatch holding a pointer to the
 * pattern and a view of the text, so both must outlive the match. Group by name resolves the
 * number through GroupNumber on the pattern.
 */
#include "common/RegexPattern.h"

// Must be defined before pcre2.h is included, since it selects the 8-bit names such as pcre2_code.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <array>
#include <new>
#include <pcre2.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace launcher {

namespace {

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string ErrorText(int errorCode) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(errorCode, message.data(), message.size());
    return reinterpret_cast<const char*>(message.data());
}

// PCRE2 refuses a null subject even when it is empty.
PCRE2_SPTR Subject(std::string_view text) {
    // A default-constructed string_view has a null data pointer, which this maps to a static empty
    // string.
    static constexpr char kEmpty[] = "";
    return reinterpret_cast<PCRE2_SPTR>(text.data() == nullptr ? kEmpty : text.data());
}

} // namespace

struct RegexPattern::Compiled {
    std::unique_ptr<pcre2_code, CodeDeleter> code;
};

RegexPattern::RegexPattern(std::string_view pattern, RegexOptions options)
    : compiled_(std::make_unique<Compiled>()) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Only ignoreCase becomes a compile flag; every other option bit stays zero.
    const std::uint32_t flags = options.ignoreCase ? PCRE2_CASELESS : 0;
    compiled_->code.reset(
        pcre2_compile(Subject(pattern), pattern.size(), flags, &errorCode, &errorOffset, nullptr));
    if (!compiled_->code) {
        // errorOffset counts code units of the pattern, i.e. bytes in this 8-bit build.
        throw std::invalid_argument("Der reguläre Ausdruck ist ungültig (Zeichen " +
                                    std::to_string(errorOffset) + "): " + ErrorText(errorCode));
    }
    // Without JIT support matching still works, only slower.
    pcre2_jit_compile(compiled_->code.get(), PCRE2_JIT_COMPLETE);
}

RegexPattern::~RegexPattern() = default;
RegexPattern::RegexPattern(RegexPattern&&) noexcept = default;
RegexPattern& RegexPattern::operator=(RegexPattern&&) noexcept = default;

std::optional<RegexMatch> RegexPattern::Match(std::string_view text) const {
    // Sized from the pattern: one offset pair for the whole match plus one per capture group.
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(compiled_->code.get(), nullptr));
    if (!data) {
        throw std::bad_alloc();
    }
    const int result =
        pcre2_match(compiled_->code.get(), Subject(text), text.size(), 0, 0, data.get(), nullptr);
    // No match is an ordinary outcome; every other negative result is thrown as an error.
    if (result == PCRE2_ERROR_NOMATCH) {
        return std::nullopt;
    }
    if (result < 0) {
        throw std::runtime_error("Der reguläre Ausdruck konnte nicht angewandt werden: " + ErrorText(result));
    }
    const PCRE2_SIZE* const ovector = pcre2_get_ovector_pointer(data.get());
    // The ovector count is in pairs, hence doubled: a pattern with two groups gives three pairs,
    // six offsets.
    const std::size_t count = 2 * static_cast<std::size_t>(pcre2_get_ovector_count(data.get()));
    std::vector<std::size_t> offsets;
    offsets.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Unset groups become npos so that Group can recognise them later.
        offsets.push_back(ovector[index] == PCRE2_UNSET ? std::string_view::npos : ovector[index]);
    }
    return RegexMatch(*this, text, std::move(offsets));
}

int RegexPattern::GroupNumber(std::string_view name) const {
    // Copied because PCRE2 needs a zero-terminated name and a string_view need not have one.
    const std::string terminated(name);
    const int number = pcre2_substring_number_from_name(compiled_->code.get(),
                                                        reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
    if (number < 0) {
        throw std::invalid_argument("Der reguläre Ausdruck hat keine Gruppe '" + terminated + "'");
    }
    return number;
}

RegexMatch::RegexMatch(const RegexPattern& pattern, std::string_view text, std::vector<std::size_t> offsets)
    : pattern_(&pattern), text_(text), offsets_(std::move(offsets)) {}

std::string_view RegexMatch::Group(std::string_view name) const {
    return Group(pattern_->GroupNumber(name));
}

std::string_view RegexMatch::Group(int number) const {
    const auto index = 2 * static_cast<std::size_t>(number);
    // With six offsets, group 2 gives index 4 and 5 < 6 passes; group 3 gives index 6 and throws.
    if (number < 0 || index + 1 >= offsets_.size()) {
        throw std::invalid_argument("Der reguläre Ausdruck hat keine Gruppe " + std::to_string(number));
    }
    if (offsets_[index] == std::string_view::npos) {
        // An unset group yields an empty view, the same as a group that matched nothing.
        return {};
    }
    // The offsets are start and end positions, so the length passed to substr is their difference.
    return text_.substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
}

} // namespace launcher
