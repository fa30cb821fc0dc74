#include "common/Base64.h"

#include <algorithm>
#include <cstdint>

namespace launcher {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::optional<std::uint32_t> SextetOf(char letter) {
    const auto position = kAlphabet.find(letter);
    if (position == std::string_view::npos) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(position);
}

// The digits without their padding; nothing when the padding is malformed.
std::optional<std::string_view> Digits(std::string_view text) {
    const auto end = text.find_last_not_of('=');
    const auto digits = text.substr(0, end == std::string_view::npos ? 0 : end + 1);
    const auto padding = text.size() - digits.size();
    if (padding > 2 || (padding > 0 && text.size() % 4 != 0)) {
        return std::nullopt;
    }
    return digits;
}

} // namespace

std::string Base64Encode(std::span<const std::byte> bytes) {
    std::string text;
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
        for (std::size_t sextet = 0; sextet < 4; ++sextet) {
            text += sextet <= count ? kAlphabet[(group >> (18 - 6 * sextet)) & 63] : '=';
        }
    }
    return text;
}

std::optional<std::vector<std::byte>> Base64Decode(std::string_view text) {
    const auto digits = Digits(text);
    if (!digits || digits->size() % 4 == 1) {
        return std::nullopt;
    }
    std::vector<std::byte> bytes;
    bytes.reserve(digits->size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bitCount = 0;
    for (const char letter : *digits) {
        const auto sextet = SextetOf(letter);
        if (!sextet) {
            return std::nullopt;
        }
        buffer = (buffer << 6) | *sextet;
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            bytes.push_back(static_cast<std::byte>((buffer >> bitCount) & 0xFF));
        }
    }
    if ((buffer & ((1u << bitCount) - 1)) != 0) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace launcher
