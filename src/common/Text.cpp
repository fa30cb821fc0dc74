/*
 * Small ASCII-only text helpers (case folding, comparing, trimming, hex digits) and a UTF-8
 * scanner. ReadLead classifies a lead byte by sequence length and by the range its first
 * continuation byte may take, and ReadPiece walks one sequence from a position, reporting its
 * length and whether it is well-formed. IsUtf8 stops at the first broken piece, while ValidUtf8
 * keeps every well-formed piece and writes the replacement character for each broken one.
 * PathForDisplay joins that to the platform's path conversion.
 */
#include "common/Text.h"

#include "platform/PathText.h"

#include <algorithm>

namespace launcher {

namespace {
char LowerLetter(char letter) {
    // Only 'A'..'Z' change; bytes from 0x80 up pass untouched, so folding case never alters a
    // UTF-8 sequence.
    return (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
}
char UpperLetter(char letter) {
    return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}
bool IsBlank(char character) {
    return character == ' ' || character == '\t' || character == '\r' || character == '\n' ||
           character == '\f' || character == '\v';
}

// The bytes that may follow a lead byte as its first continuation; later continuations are 0x80..0xBF.
// The narrower ranges after E0, ED, F0 and F4 keep out overlong forms, surrogates and code points beyond
// U+10FFFF.
constexpr unsigned char kContinuationLowest = 0x80;
constexpr unsigned char kContinuationHighest = 0xBF;
constexpr unsigned char kAboveOverlong3 = 0xA0;
constexpr unsigned char kBelowSurrogates = 0x9F;
constexpr unsigned char kAboveOverlong4 = 0x90;
constexpr unsigned char kBelowBeyondUnicode = 0x8F;

struct Utf8Lead {
    std::size_t length; // 0: the byte cannot lead a sequence
    unsigned char secondLowest;
    unsigned char secondHighest;
};
// C0 and C1 get length 0, since they could only lead overlong two-byte forms; so do lone
// continuation bytes (80..BF) and F5 and above. Example: E0 allows only A0..BF next, so E0 80 80
// is refused at its second byte.
Utf8Lead ReadLead(unsigned char byte) {
    if (byte < 0x80) {
        return {1, 0, 0};
    }
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {2, kContinuationLowest, kContinuationHighest};
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return {3, byte == 0xE0 ? kAboveOverlong3 : kContinuationLowest,
                byte == 0xED ? kBelowSurrogates : kContinuationHighest};
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return {4, byte == 0xF0 ? kAboveOverlong4 : kContinuationLowest,
                byte == 0xF4 ? kBelowBeyondUnicode : kContinuationHighest};
    }
    return {0, 0, 0};
}

// One step through the text: a well-formed sequence, or the broken piece that one U+FFFD stands for.
struct Utf8Piece {
    std::size_t length;
    bool wellFormed;
};
// Requires position < text.size(). A broken piece covers only the bytes that still fitted: E2 82
// 41 gives {2, false}, so 41 is read again as its own ASCII piece; a sequence cut off by the
// text's end gives the bytes that are left.
Utf8Piece ReadPiece(std::string_view text, std::size_t position) {
    const Utf8Lead lead = ReadLead(static_cast<unsigned char>(text[position]));
    if (lead.length == 0) {
        return {1, false};
    }
    for (std::size_t index = 1; index < lead.length; ++index) {
        if (position + index >= text.size()) {
            return {index, false};
        }
        const auto byte = static_cast<unsigned char>(text[position + index]);
        const bool continues = index == 1 ? byte >= lead.secondLowest && byte <= lead.secondHighest
                                          : byte >= kContinuationLowest && byte <= kContinuationHighest;
        if (!continues) {
            return {index, false};
        }
    }
    return {lead.length, true};
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
} // namespace

bool IsUtf8(std::string_view text) {
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Piece piece = ReadPiece(text, position);
        if (!piece.wellFormed) {
            return false;
        }
        // Every piece is at least one byte long, so the loop always advances and ends.
        position += piece.length;
    }
    return true;
}

std::string ValidUtf8(std::string_view text) {
    std::string valid;
    // Only a guess: a single broken byte grows to three bytes of replacement, so the result can
    // outgrow the input.
    valid.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
        const Utf8Piece piece = ReadPiece(text, position);
        if (piece.wellFormed) {
            valid.append(text.substr(position, piece.length));
        } else {
            valid.append(kReplacementCharacter);
        }
        position += piece.length;
    }
    return valid;
}

std::string PathForDisplay(const std::filesystem::path& path) {
    return ValidUtf8(platform::Utf8FromPath(path));
}

bool EqualsIgnoringCase(std::string_view left, std::string_view right) {
    // The size test comes first because std::equal reads right only as far as left's length.
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char one, char other) { return LowerLetter(one) == LowerLetter(other); });
}

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), LowerLetter);
    return lower;
}

std::string UpperAscii(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), UpperLetter);
    return upper;
}

// The result views the caller's text, which has to outlive it; text of nothing but blanks gives an
// empty view.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Returns a copy; "a//" becomes "a" and "/" becomes "".
std::string WithoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string LowerHex(std::span<const unsigned char> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High nibble first: 0x3A gives "3a"; an empty span gives an empty string.
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

} // namespace launcher
