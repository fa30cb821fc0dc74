/*
 * Encodes bytes as base64url without padding and decodes such text back, with or without trailing
 * '='. Encoding packs each three bytes into a 24-bit group and emits its four 6-bit values through
 * the alphabet, then two or three characters for a tail of one or two bytes. Decoding strips and
 * checks the padding, rejects lengths that leave a lone sextet, then shifts each sextet into a bit
 * buffer and emits a byte whenever eight bits are ready.
 */
#include "cloud/Base64Url.h"

#include <optional>

namespace launcher::cloud {

namespace {
// Index i holds the character for sextet value i; SextetOf is the inverse mapping and has to stay
// in step with it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character to its 6-bit value by range, e.g. 'c' gives 2 + 26 = 28 and '_' gives 63. It
// returns nothing for any other character, '=' included.
std::optional<std::uint32_t> SextetOf(char letter) {
    if (letter >= 'A' && letter <= 'Z') {
        return static_cast<std::uint32_t>(letter - 'A');
    }
    if (letter >= 'a' && letter <= 'z') {
        return static_cast<std::uint32_t>(letter - 'a' + 26);
    }
    if (letter >= '0' && letter <= '9') {
        return static_cast<std::uint32_t>(letter - '0' + 52);
    }
    if (letter == '-') {
        return 62;
    }
    if (letter == '_') {
        return 63;
    }
    return std::nullopt;
}

// Padding of one or two '=' is taken only when the whole text is a multiple of four long: "QQ=="
// passes, "QQ=" and "Q===" throw. An '=' before the end stays in the digits and is rejected later
// as an invalid character.
std::string_view WithoutPadding(std::string_view text) {
    const auto end = text.find_last_not_of('=');
    const auto stripped = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    const auto paddingLength = text.size() - stripped.size();
    if (paddingLength > 2 || (paddingLength > 0 && text.size() % 4 != 0)) {
        throw Base64UrlError("Der Base64url-Text hat eine ungültige Auffüllung mit '='.");
    }
    return stripped;
}
} // namespace

std::string Base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Output length is ceil(4n/3): 5 bytes give (20 + 2) / 3 = 7 characters, four for the full
    // group and three for the two-byte tail.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[index]} << 16) |
                                    (std::uint32_t{bytes[index + 1]} << 8) | std::uint32_t{bytes[index + 2]};
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
        text += kAlphabet[group & 63];
    }
    // A one-byte tail gives 8 bits for two characters, the second filled up with zero bits; a
    // two-byte tail gives 16 bits for three characters.
    const auto rest = bytes.size() - index;
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[index]} << 16;
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t group =
            (std::uint32_t{bytes[index]} << 16) | (std::uint32_t{bytes[index + 1]} << 8);
        text += kAlphabet[(group >> 18) & 63];
        text += kAlphabet[(group >> 12) & 63];
        text += kAlphabet[(group >> 6) & 63];
    }
    return text;
}

std::string Base64UrlDecode(std::string_view text) {
    const auto digits = WithoutPadding(text);
    // Four characters carry three bytes, and a remainder of 2 or 3 characters carries one or two
    // more. A remainder of 1 holds only 6 bits, which no byte sequence produces.
    if (digits.size() % 4 == 1) {
        throw Base64UrlError("Der Base64url-Text hat eine ungültige Länge (" + std::to_string(digits.size()) +
                             " Zeichen).");
    }
    std::string bytes;
    bytes.reserve(digits.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bitCount = 0;
    for (const char letter : digits) {
        const auto sextet = SextetOf(letter);
        if (!sextet) {
            throw Base64UrlError("Der Base64url-Text enthält das ungültige Zeichen '" +
                                 std::string(1, letter) + "'.");
        }
        // The older bits pushed past the top of the 32-bit buffer are harmless, because only the
        // low bitCount bits are still unread and each extraction masks with 0xFF.
        buffer = (buffer << 6) | *sextet;
        bitCount += 6;
        // Example "QUI" (16, 20, 8): after 12 bits, (1044 >> 4) & 0xFF = 65 is emitted with 4 bits
        // left. After 10 bits, (66824 >> 2) & 0xFF = 66 is emitted with 2 bits left over, so the
        // result is "AB".
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes += static_cast<char>((buffer >> bitCount) & 0xFF);
        }
    }
    return bytes;
}

} // namespace launcher::cloud
