/*
 * Encodes and decodes base64 in two alphabets whose differences sit in one rules record: the digit
 * order, the name used in error texts, whether encoding pads with '=', and whether decoding
 * demands zero leftover bits. Encoding packs up to three bytes into a 24-bit group and writes one
 * digit per six bits. Decoding first strips and checks the padding, then shifts six bits per
 * character into a buffer and emits a byte whenever eight bits are available. Every rejection
 * throws Base64Error with a German text.
 */
#include "common/Base64.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace launcher {

namespace {

struct AlphabetRules {
    std::string_view digits; // the 64 characters, in the order of their values
    std::string_view name;   // as error texts name a text of this alphabet
    bool padded;
    bool canonicalOnly;
};

constexpr AlphabetRules kStandard{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
                                  "Base64", true, true};
constexpr AlphabetRules kUrlSafe{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                                 "Base64url", false, false};

const AlphabetRules& RulesOf(Base64Alphabet alphabet) {
    return alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
}

[[noreturn]] void Refuse(const AlphabetRules& rules, const std::string& problem) {
    throw Base64Error("Der " + std::string(rules.name) + "-Text " + problem + ".");
}

// The digit's position in the 64-character alphabet is its value, e.g. 'A' is 0 and '/' is 63. A
// character not in the alphabet, including '=' left inside the text, gives nullopt.
std::optional<std::uint32_t> SextetOf(const AlphabetRules& rules, char letter) {
    const auto position = rules.digits.find(letter);
    if (position == std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(position);
}

// The digits without their padding.
std::string_view Digits(const AlphabetRules& rules, std::string_view text) {
    // An all-'=' text has no digits, so every character counts as padding.
    const auto end = text.find_last_not_of('=');
    const auto digits = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    const auto padding = text.size() - digits.size();
    // At most two '=' are allowed, and a padded text must have a length that is a multiple of
    // four. "QQ==" passes with digits "QQ"; "QQ=" has padding 1 at length 3 and is refused; "===="
    // is refused for four '='.
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0)) {
        Refuse(rules, "hat eine ungültige Auffüllung mit '='");
    }
    // A single digit in the last group carries only six bits, less than one byte. Remainders of
    // two and three digits yield one and two bytes.
    if (digits.size() % 4 == 1) {
        Refuse(rules, "hat eine ungültige Länge (" + std::to_string(digits.size()) + " Zeichen)");
    }
    return digits;
}

} // namespace

std::string Base64Encode(std::span<const std::byte> bytes, Base64Alphabet alphabet) {
    const AlphabetRules& rules = RulesOf(alphabet);
    std::string text;
    // Reserves the padded length. The unpadded URL-safe text is never longer.
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t index = 0; index < bytes.size(); index += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - index);
        std::uint32_t group = 0;
        for (std::size_t offset = 0; offset < 3; ++offset) {
            group <<= 8;
            if (offset < count) {
                group |= std::to_integer<std::uint32_t>(bytes[index + offset]);
            }
        }
        // A group of count bytes needs count+1 digits. For the one byte 0x4D the group is
        // 0x4D0000, its first two sextets are 19 and 16, which give "TQ", and padding adds "==".
        for (std::size_t sextet = 0; sextet <= count; ++sextet) {
            text += rules.digits[(group >> (18 - 6 * sextet)) & 63];
        }
        if (rules.padded) {
            text.append(3 - count, '=');
        }
    }
    return text;
}

std::vector<std::byte> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
    const AlphabetRules& rules = RulesOf(alphabet);
    const auto digits = Digits(rules, text);
    std::vector<std::byte> bytes;
    bytes.reserve(digits.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bitCount = 0;
    for (const char letter : digits) {
        const auto sextet = SextetOf(rules, letter);
        if (!sextet) {
            Refuse(rules, "enthält das ungültige Zeichen '" + std::string(1, letter) + "'");
        }
        // Bits shifted out of the top of the 32-bit buffer are already emitted. Only the low
        // bitCount bits are still pending, and bitCount stays at 4 or less after each byte is
        // taken.
        buffer = (buffer << 6) | *sextet;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<std::byte>((buffer >> bitCount) & 0xFF));
        }
    }
    // After the loop bitCount is 0, 2 or 4, and the mask selects exactly those leftover bits. For
    // "TR", the last four bits of 'R' (17) are 0001, so the standard alphabet refuses the text and
    // the URL-safe one ignores the bits.
    if (rules.canonicalOnly && (buffer & ((1u << bitCount) - 1)) != 0) {
        Refuse(rules, "hat am Ende Bits, die nicht null sind");
    }
    return bytes;
}

} // namespace launcher
