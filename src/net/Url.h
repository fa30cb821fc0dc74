#pragma once

// URIs: encoding, decoding, resolution and the parts the launcher needs.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launcher::net {

// A text that is not a valid absolute URI, or a reference that cannot be resolved against one.
class UriFormatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Percent-encoding for data in URIs: everything but A-Z a-z 0-9 - . _ ~ becomes %XX of its UTF-8
// bytes, upper-case hex digits.
std::string PercentEncodeDataString(std::string_view text);

// application/x-www-form-urlencoded: like PercentEncodeDataString, but a blank becomes "+".
std::string FormUrlEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Decodes %XX escapes (UTF-8); a "%" that does not start a valid escape stays as it is.
std::string PercentDecode(std::string_view text);

struct UriParts {
    std::string scheme; // lower case
    std::string host;
    std::optional<int> port; // only when the URI names one
    std::string path;
    std::string query; // without "?"
};

// Throws UriFormatError when the text is not an absolute URI.
UriParts ParseAbsoluteUri(const std::string& uri);

// The reference resolved against an absolute base (RFC 3986, section 5). Throws UriFormatError.
std::string ResolveUri(const std::string& base, const std::string& reference);

bool IsAbsoluteUri(const std::string& text);

// scheme "://" host, plus ":" port only when the port is not the scheme's default.
std::string SchemeAndAuthority(const std::string& uri);

// Whether a host names this machine: "localhost" in any letter case, "::1" (also in brackets, as a URL
// writes it), or an address of 127.0.0.0/8 in any spelling that curl and the system connect to it by
// ("127.1", "2130706433", "0x7f.1", "0177.0.0.1"). A name that only begins or ends like one of these
// ("127.0.0.1.5", "localhost.example") is none.
bool IsLoopbackHost(std::string_view host);

// Whether a request may go to the address: https anywhere, plain http only to a loopback host, where a
// service runs beside the launcher. False for a text that is no absolute URI.
bool IsHttpsOrLoopbackHttp(const std::string& address);

} // namespace launcher::net
