#include "net/Url.h"

#include "common/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

namespace launcher::net {
namespace {

// Indexed by a four-bit value, so it yields the digit for one half of a byte.
constexpr std::array<char, 16> upperHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

bool IsUnreserved(unsigned char byte) {
    return std::isalnum(byte) != 0 || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// The high half picks the first digit and the low half the second: byte 0xE9 gives 14 and 9, so
// "%E9".
void AppendEscaped(std::string& out, unsigned char byte) {
    out += '%';
    out += upperHexDigits[byte >> 4];
    out += upperHexDigits[byte & 0x0F];
}

std::string Encode(std::string_view text, bool blankAsPlus) {
    std::string encoded;
    // Each byte becomes at most three characters, so this reserve covers the worst case.
    encoded.reserve(text.size() * 3);
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (IsUnreserved(byte)) {
            encoded += character;
        } else if (blankAsPlus && byte == ' ') {
            encoded += '+';
        } else {
            AppendEscaped(encoded, byte);
        }
    }
    return encoded;
}

int HexValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return digit - '0';
    }
    if (digit >= 'a' && digit <= 'f') {
        return digit - 'a' + 10;
    }
    if (digit >= 'A' && digit <= 'F') {
        return digit - 'A' + 10;
    }
    // A -1 tells PercentDecode that the escape is invalid, so it keeps the "%" as it is.
    return -1;
}

// The five components of a URI reference (RFC 3986, appendix B); absent and empty are kept apart.
struct Reference {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool IsValidScheme(std::string_view scheme) {
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) {
        return false;
    }
    return std::all_of(scheme.begin(), scheme.end(), [](char character) {
        const auto byte = static_cast<unsigned char>(character);
        return std::isalnum(byte) != 0 || byte == '+' || byte == '-' || byte == '.';
    });
}

Reference Split(std::string_view text) {
    Reference reference;
    // A scheme counts only if ":" comes before any "/", "?" or "#" and the text before it is a
    // valid scheme, so "a/b:c" has none and "urn:x" has "urn".
    const std::size_t schemeEnd = text.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && text[schemeEnd] == ':' &&
        IsValidScheme(text.substr(0, schemeEnd))) {
        reference.scheme = std::string(text.substr(0, schemeEnd));
        text.remove_prefix(schemeEnd + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const std::size_t authorityEnd = std::min(text.find_first_of("/?#"), text.size());
        reference.authority = std::string(text.substr(0, authorityEnd));
        text.remove_prefix(authorityEnd);
    }
    // The fragment is cut off before the query is looked for, so a "?" after "#" stays in the
    // fragment.
    const std::size_t fragmentStart = text.find('#');
    if (fragmentStart != std::string_view::npos) {
        reference.fragment = std::string(text.substr(fragmentStart + 1));
        text = text.substr(0, fragmentStart);
    }
    const std::size_t queryStart = text.find('?');
    if (queryStart != std::string_view::npos) {
        reference.query = std::string(text.substr(queryStart + 1));
        text = text.substr(0, queryStart);
    }
    reference.path = std::string(text);
    return reference;
}

// Puts back each delimiter that Split removed, and only for parts that are present, so it reverses
// Split.
std::string Recompose(const Reference& reference) {
    std::string text;
    if (reference.scheme) {
        text += *reference.scheme + ":";
    }
    if (reference.authority) {
        text += "//" + *reference.authority;
    }
    text += reference.path;
    if (reference.query) {
        text += "?" + *reference.query;
    }
    if (reference.fragment) {
        text += "#" + *reference.fragment;
    }
    return text;
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
    std::string output;
    // Traced for "/a/b/../c/./d": "/a" and "/b" are copied, "/../" drops "/b" from the output,
    // "/c" is copied, "/./" is skipped and "/d" is copied, which gives "/a/c/d".
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../") || input == "/..") {
            // For "/.." the rest becomes "/"; otherwise the three characters are dropped and the
            // next slash is kept.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t lastSlash = output.rfind('/');
            // Removes the last output segment with its slash; with no slash, the output is
            // emptied.
            output.erase(lastSlash == std::string::npos ? 0 : lastSlash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t segmentEnd = input.find('/', 1);
            const std::size_t length = segmentEnd == std::string_view::npos ? input.size() : segmentEnd;
            output.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
    return output;
}

// RFC 3986, section 5.2.3.
std::string MergePaths(const Reference& base, const std::string& referencePath) {
    if (base.authority && base.path.empty()) {
        return "/" + referencePath;
    }
    const std::size_t lastSlash = base.path.rfind('/');
    // Everything up to and including the base path's last slash is kept: "/dav/files/a" with "b"
    // gives "/dav/files/b".
    return lastSlash == std::string::npos ? referencePath
                                          : base.path.substr(0, lastSlash + 1) + referencePath;
}

bool HasForbiddenCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char character) {
        const auto byte = static_cast<unsigned char>(character);
        // Control characters, the blank and DEL are refused; bytes from 0x80 up pass.
        return byte <= 0x20 || byte == 0x7F;
    });
}

struct Authority {
    std::string host;
    std::optional<int> port;
};

std::optional<Authority> SplitAuthority(std::string_view authority) {
    // Any user information up to the last "@" is dropped, so it never reaches host or port.
    const std::size_t userInfoEnd = authority.rfind('@');
    if (userInfoEnd != std::string_view::npos) {
        authority.remove_prefix(userInfoEnd + 1);
    }
    std::size_t hostEnd = authority.size();
    if (authority.starts_with('[')) {
        const std::size_t closing = authority.find(']');
        if (closing == std::string_view::npos) {
            return std::nullopt;
        }
        // A bracketed IPv6 host keeps its brackets, and a port may follow the closing one.
        hostEnd = closing + 1;
    } else {
        hostEnd = std::min(authority.find(':'), authority.size());
    }
    Authority parts;
    parts.host = LowerAscii(authority.substr(0, hostEnd));
    std::string_view rest = authority.substr(hostEnd);
    if (rest.empty()) {
        return parts;
    }
    if (!rest.starts_with(':')) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    if (rest.empty()) {
        // "host:" with nothing after the colon is accepted with no port.
        return parts;
    }
    int port = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    // The whole rest must be a number from 0 to 65535; a sign, letters or extra characters refuse
    // the authority.
    if (error != std::errc() || end != rest.data() + rest.size() || port < 0 || port > 65535) {
        return std::nullopt;
    }
    parts.port = port;
    return parts;
}

bool NeedsHost(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

std::optional<int> DefaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

std::optional<UriParts> TryParseAbsolute(const std::string& text) {
    if (HasForbiddenCharacter(text)) {
        return std::nullopt;
    }
    const Reference reference = Split(text);
    if (!reference.scheme) {
        return std::nullopt;
    }
    UriParts parts;
    parts.scheme = LowerAscii(*reference.scheme);
    if (reference.authority) {
        const std::optional<Authority> authority = SplitAuthority(*reference.authority);
        if (!authority) {
            return std::nullopt;
        }
        parts.host = authority->host;
        parts.port = authority->port;
    }
    if (NeedsHost(parts.scheme) && parts.host.empty()) {
        return std::nullopt;
    }
    // An authority with an empty path gives "/", and an absent query becomes empty, so UriParts
    // cannot tell it from "?" with nothing after; the fragment is not kept.
    parts.path = reference.path.empty() && reference.authority ? "/" : reference.path;
    parts.query = reference.query.value_or("");
    return parts;
}

// One part of an IPv4 number as the system's inet_aton reads it: hexadecimal after "0x", octal after a
// leading "0", decimal otherwise. Nothing for an empty part, a sign, a digit the base lacks or more than
// 32 bits.
std::optional<std::uint32_t> Ipv4NumberPart(std::string_view part) {
    int base = 10;
    // A lone "0" stays decimal because both prefixes need at least two characters: "0x7f" and
    // "0177" both give 127.
    if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() > 1 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // The empty check catches "0x" or "0" prefixes with no digits after them; a value above 32
    // bits fails in from_chars.
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return value;
}

// The IPv4 address that a host written as numbers names, in every form curl and inet_aton connect to:
// "a.b.c.d", "a.b.c" (c the last 16 bits), "a.b" (b the last 24 bits) or "a" (all 32 bits), each part
// in any of the three bases. Nothing for any other text, a trailing dot included.
std::optional<std::uint32_t> Ipv4Address(std::string_view host) {
    constexpr std::size_t kMostParts = 4;
    std::array<std::uint32_t, kMostParts> parts{};
    std::size_t count = 0;
    // The loop runs once more than there are dots, and a trailing dot or an empty host yields an
    // empty part that fails; a fifth part is refused.
    for (std::size_t start = 0; start <= host.size(); ++count) {
        const std::size_t dot = std::min(host.find('.', start), host.size());
        const auto part = count < kMostParts ? Ipv4NumberPart(host.substr(start, dot - start)) : std::nullopt;
        if (!part) {
            return std::nullopt;
        }
        parts[count] = *part;
        start = dot + 1;
    }
    // "127.1": count 2, so lastBits is 24 and 1 fits; the address is 1 | 127 << 24, 0x7F000001.
    const int lastBits = 32 - 8 * static_cast<int>(count - 1);
    // With a single part all 32 bits are allowed, and the test is skipped because shifting a
    // 32-bit value by 32 is undefined.
    if (lastBits < 32 && parts[count - 1] >> lastBits != 0) {
        return std::nullopt;
    }
    std::uint32_t address = parts[count - 1];
    for (std::size_t index = 0; index + 1 < count; ++index) {
        // Every part before the last must fit one byte.
        if (parts[index] > 0xFF) {
            return std::nullopt;
        }
        address |= parts[index] << (24 - 8 * index);
    }
    return address;
}

} // namespace

std::string PercentEncodeDataString(std::string_view text) {
    return Encode(text, false);
}

// Pairs are joined by "&", and each name and value is encoded with blanks as "+": "a b" and "c&d"
// give "a+b=c%26d". An empty list gives an empty text.
std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string encoded;
    for (const auto& [name, value] : fields) {
        if (!encoded.empty()) {
            encoded += '&';
        }
        encoded += Encode(name, true) + "=" + Encode(value, true);
    }
    return encoded;
}

std::string PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Decoded bytes are not scanned again, so "%2541" becomes "%41" and not "A".
        if (text[index] == '%' && index + 2 < text.size()) {
            const int high = HexValue(text[index + 1]);
            const int low = HexValue(text[index + 2]);
            if (high >= 0 && low >= 0) {
                decoded += static_cast<char>(high * 16 + low);
                index += 2;
                continue;
            }
        }
        decoded += text[index];
    }
    return decoded;
}

UriParts ParseAbsoluteUri(const std::string& uri) {
    std::optional<UriParts> parts = TryParseAbsolute(uri);
    if (!parts) {
        throw UriFormatError("'" + uri + "' ist keine gültige absolute Adresse");
    }
    return std::move(*parts);
}

bool IsAbsoluteUri(const std::string& text) {
    return TryParseAbsolute(text).has_value();
}

std::string ResolveUri(const std::string& base, const std::string& reference) {
    // The base is checked first, so an unusable base fails before the reference is looked at.
    if (!IsAbsoluteUri(base)) {
        throw UriFormatError("'" + base + "' ist keine gültige absolute Adresse");
    }
    if (HasForbiddenCharacter(reference)) {
        throw UriFormatError("'" + reference + "' ist keine gültige Adresse");
    }
    const Reference baseParts = Split(base);
    const Reference relative = Split(reference);
    Reference target;
    // A reference with a scheme is taken whole; one with an authority keeps its own host and takes
    // only the base scheme.
    if (relative.scheme) {
        target = relative;
        target.path = RemoveDotSegments(relative.path);
    } else if (relative.authority) {
        target = relative;
        target.scheme = baseParts.scheme;
        target.path = RemoveDotSegments(relative.path);
    } else {
        target.scheme = baseParts.scheme;
        target.authority = baseParts.authority;
        if (relative.path.empty()) {
            target.path = baseParts.path;
            target.query = relative.query ? relative.query : baseParts.query;
        } else {
            target.path = RemoveDotSegments(
                relative.path.starts_with('/') ? relative.path : MergePaths(baseParts, relative.path));
            target.query = relative.query;
        }
        target.fragment = relative.fragment;
    }
    std::string resolved = Recompose(target);
    // The result must still parse as absolute; "//" against an http base gives an empty host and
    // is refused.
    if (!IsAbsoluteUri(resolved)) {
        throw UriFormatError("'" + reference + "' ergibt mit '" + base + "' keine gültige absolute Adresse");
    }
    return resolved;
}

std::string SchemeAndAuthority(const std::string& uri) {
    const UriParts parts = ParseAbsoluteUri(uri);
    std::string origin = parts.scheme + "://" + parts.host;
    if (parts.port && *parts.port != DefaultPort(parts.scheme)) {
        origin += ':';
        origin += std::to_string(*parts.port);
    }
    return origin;
}

bool IsLoopbackHost(std::string_view host) {
    if (host == "::1" || host == "[::1]" || EqualsIgnoringCase(host, "localhost")) {
        return true;
    }
    const auto address = Ipv4Address(host);
    return address && *address >> 24 == 127;
}

bool IsHttpsOrLoopbackHttp(const std::string& address) {
    try {
        const UriParts parts = ParseAbsoluteUri(address);
        // The scheme is already lower case, while the host's case is handled inside
        // IsLoopbackHost.
        return parts.scheme == "https" || (parts.scheme == "http" && IsLoopbackHost(parts.host));
    } catch (const UriFormatError&) {
        return false;
    }
}

} // namespace launcher::net
