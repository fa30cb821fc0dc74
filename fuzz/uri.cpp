// Addresses named by servers: ParseAbsoluteUri, ResolveUri and PercentDecode. The input is a base
// address, a line feed and a reference.

#include "FuzzSupport.h"
#include "net/Url.h"

#include <string>
#include <string_view>

namespace {

// A reference without scheme and authority: no ":" before its path, and no "//" at its start.
bool IsRelativeReference(std::string_view reference) {
    return !reference.starts_with("//") && reference.find(':') == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace launcher::net;
    const std::string_view input = launcher::fuzz::AsText(data, size);
    static_cast<void>(PercentDecode(input));
    const auto [basePart, referencePart] = launcher::fuzz::SplitAtFirst(input, '\n');
    const std::string base(basePart);
    const std::string reference(referencePart);
    UriParts baseParts;
    try {
        baseParts = ParseAbsoluteUri(base);
        static_cast<void>(SchemeAndAuthority(base));
    } catch (const UriFormatError&) {
    }
    std::string resolved;
    try {
        resolved = ResolveUri(base, reference);
    } catch (const UriFormatError&) {
        return 0;
    }
    const UriParts resolvedParts = ParseAbsoluteUri(resolved);
    // The WebDAV listing and the redirects rely on this: a relative reference stays on its base's server.
    if (!baseParts.host.empty() && IsRelativeReference(reference)) {
        launcher::fuzz::Require(resolvedParts.scheme == baseParts.scheme &&
                                    resolvedParts.host == baseParts.host &&
                                    resolvedParts.port == baseParts.port,
                                "a relative reference keeps the scheme, host and port of its base");
    }
    return 0;
}
