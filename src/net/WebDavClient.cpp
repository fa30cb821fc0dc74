#include "net/WebDavClient.h"

#include "common/Text.h"
#include "net/Url.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace launcher::net {
namespace {

std::string PrefixedName(const XmlName& name, std::string& declaration) {
    if (name.namespaceUri == kDavNamespace) {
        return "D:" + name.localName;
    }
    if (name.namespaceUri == kOwnCloudNamespace) {
        return "oc:" + name.localName;
    }
    declaration = " xmlns:x=\"" + name.namespaceUri + "\"";
    return "x:" + name.localName;
}

// A path from the server's root with nothing to resolve: no dot segment, query, fragment or character
// that no address may hold. Resolved against the base address it stays as it is, on the same origin.
bool IsPlainRootedPath(std::string_view href) {
    if (!href.starts_with('/') || href.starts_with("//")) {
        return false;
    }
    const bool hasOddCharacter = std::any_of(href.begin(), href.end(), [](char character) {
        const auto byte = static_cast<unsigned char>(character);
        return byte <= 0x20 || byte == 0x7F || byte == '?' || byte == '#';
    });
    if (hasOddCharacter) {
        return false;
    }
    for (std::size_t start = 1; start <= href.size();) {
        const std::size_t end = std::min(href.find('/', start), href.size());
        const std::string_view segment = href.substr(start, end - start);
        if (segment == "." || segment == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool SameOrigin(const std::string& left, const std::string& right) {
    return EqualsIgnoringCase(SchemeAndAuthority(left), SchemeAndAuthority(right));
}

// An address as far as telling two of them apart goes: escapes in the path count as the characters
// they stand for.
struct ComparableAddress {
    std::string origin;
    std::string path;
    std::string query;
};

std::optional<ComparableAddress> ComparableFormOf(const std::string& uri) {
    try {
        const UriParts parts = ParseAbsoluteUri(uri);
        return ComparableAddress{SchemeAndAuthority(uri), PercentDecode(parts.path), parts.query};
    } catch (const UriFormatError&) {
        return std::nullopt;
    }
}

bool SameAddress(const std::string& left, const std::string& right) {
    const auto first = ComparableFormOf(left);
    const auto second = ComparableFormOf(right);
    return first && second && EqualsIgnoringCase(first->origin, second->origin) &&
           first->path == second->path && first->query == second->query;
}

// The folder address with its trailing slash added, on the same origin.
bool IsSlashFormOf(const std::string& candidate, const std::string& folder) {
    const auto slashForm = ComparableFormOf(candidate);
    const auto original = ComparableFormOf(folder);
    return slashForm && original && EqualsIgnoringCase(slashForm->origin, original->origin) &&
           !original->path.ends_with('/') && slashForm->path == original->path + "/" &&
           slashForm->query == original->query;
}

bool IsRedirectStatus(int statusCode) {
    return statusCode >= 300 && statusCode <= 399;
}

// Where the server sent a request instead of answering for the address itself: the last address when
// the transport followed redirects, or the target of a redirect it left alone. Nothing when the answer
// is the address's own.
std::optional<std::string> Redirection(const HttpResponse& response, const std::string& sentTo) {
    const std::string& answeredBy = response.requestUri.empty() ? sentTo : response.requestUri;
    if (IsRedirectStatus(response.statusCode)) {
        if (const auto location = FindHeader(response.headers, "Location")) {
            try {
                return ResolveUri(answeredBy, *location);
            } catch (const UriFormatError&) {
                return *location;
            }
        }
    }
    if (!SameAddress(answeredBy, sentTo)) {
        return answeredBy;
    }
    return std::nullopt;
}

} // namespace

std::string PropfindBody(std::span<const XmlName> properties) {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                       "<D:propfind xmlns:D=\"DAV:\"><D:prop xmlns:oc=\"";
    body += kOwnCloudNamespace;
    body += "\">";
    for (const auto& property : properties) {
        std::string declaration;
        const std::string name = PrefixedName(property, declaration); // fills in declaration
        body += '<';
        body += name;
        body += declaration;
        body += " />";
    }
    body += "</D:prop></D:propfind>";
    return body;
}

std::string WebDavClient::RequestTarget(const std::string& path) const {
    if (path.empty()) {
        throw HttpTransportError("Die WebDAV-Anfrage hat keine Adresse");
    }
    const std::string& base = client_.BaseAddress();
    if (base.empty()) {
        return path;
    }
    std::string resolved;
    try {
        resolved = ResolveUri(base, path);
    } catch (const UriFormatError& error) {
        throw HttpTransportError(error.what());
    }
    if (!SameOrigin(resolved, base)) {
        throw HttpTransportError("Die Adresse '" + path + "' liegt nicht auf dem Cloud-Server '" +
                                 SchemeAndAuthority(base) + "' und wird nicht angefragt");
    }
    return resolved;
}

bool WebDavClient::IsOnOwnOrigin(const std::string& path) const {
    try {
        RequestTarget(path);
        return true;
    } catch (const HttpTransportError&) {
        return false;
    }
}

// A listing names thousands of entries, nearly all of them by such a plain path: those are taken as they
// are instead of being resolved and parsed again.
std::optional<std::string> WebDavClient::PathOnServer(const std::string& href) const {
    if (href.empty()) {
        return std::nullopt;
    }
    if (IsPlainRootedPath(href) && IsAbsoluteUri(client_.BaseAddress())) {
        return WithoutTrailingSlashes(PercentDecode(href));
    }
    try {
        return WithoutTrailingSlashes(PercentDecode(ParseAbsoluteUri(RequestTarget(href)).path));
    } catch (const HttpTransportError&) {
        return std::nullopt;
    } catch (const UriFormatError&) {
        return std::nullopt;
    }
}

HttpResponse WebDavClient::SendPropfind(const std::string& target,
                                        std::span<const XmlName> properties) const {
    HttpRequest request{.method = "PROPFIND",
                        .uri = target,
                        .headers = {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}},
                        .body = PropfindBody(properties),
                        .cancellation = {}};
    return client_.Send(std::move(request));
}

PropfindResult WebDavClient::Propfind(const std::string& path, std::span<const XmlName> properties) const {
    std::string target = RequestTarget(path);
    HttpResponse response = SendPropfind(target, properties);
    std::optional<std::string> redirection = Redirection(response, target);
    if (redirection && IsSlashFormOf(*redirection, target)) {
        // The transport follows a 301 without the request's body, which a server takes as a request for
        // all of its properties: the folder is asked again, with the whole request, at its slash form.
        target = RequestTarget(*redirection);
        response = SendPropfind(target, properties);
        redirection = Redirection(response, target);
    }
    PropfindResult result{.statusCode = response.statusCode,
                          .reasonPhrase = response.reasonPhrase,
                          .requestUri = response.requestUri,
                          .redirectedTo = std::move(redirection),
                          .resources = {}};
    if (result.IsListing()) {
        result.resources = ParseMultistatus(response.body);
    }
    return result;
}

HttpResponse WebDavClient::GetFile(const std::string& path, HttpBodyConsumer& consumer) const {
    HttpRequest request{.method = "GET",
                        .uri = RequestTarget(path),
                        .headers = {{"Translate", "f"}},
                        .body = std::nullopt,
                        .cancellation = {}};
    return client_.Send(std::move(request), consumer);
}

} // namespace launcher::net
