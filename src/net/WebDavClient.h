#pragma once

// WebDAV (RFC 4918) over an HttpClient: PROPFIND of one collection level with named properties, and GET
// of a file as a stream.
//
// The client shares everything of the HttpClient it is given: base address, default headers, handler
// chain (logging) and stop token. Targets are paths on that base address or full URLs of the same
// origin; a URL of another origin is refused with HttpTransportError before anything is sent. Percent
// escapes of a target are sent as they are written.
//
// Redirects: a PROPFIND follows exactly one kind, the one Apache's mod_dav answers for a folder address
// without its trailing slash (301 to the same address with the slash), and sends the whole request
// again there. Any other redirect of a PROPFIND is not taken as the folder's listing.
//
// Threading: Propfind and GetFile may be called from many threads at once; the client keeps no state
// besides the reference to its HttpClient.

#include "net/HttpClient.h"
#include "net/Multistatus.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::net {

// The body of a PROPFIND for exactly these properties, in this order. "DAV:" is written with the prefix
// "D", the ownCloud namespace with "oc" (declared on the prop element); any other namespace is declared on
// its property element.
std::string PropfindBody(std::span<const XmlName> properties);

struct PropfindResult {
    int statusCode = 0;
    std::string reasonPhrase;
    std::string requestUri;
    // Set when the server sent the request on to another address than the folder's own (other than its
    // slash form); the answer is then not the folder's listing and its body is not read.
    std::optional<std::string> redirectedTo;
    // Read from the body of a 2xx answer of the folder's own address only.
    std::vector<DavResource> resources;

    bool IsSuccessStatusCode() const { return statusCode >= 200 && statusCode <= 299; }
    // A 2xx answer from the folder's own address.
    bool IsListing() const { return !redirectedTo && IsSuccessStatusCode(); }
};

class WebDavClient {
public:
    explicit WebDavClient(HttpClient& client) : client_(client) {}

    // PROPFIND with depth 1 for the named properties. Transport failures pass through as HttpError.
    PropfindResult Propfind(const std::string& path, std::span<const XmlName> properties) const;

    // GET of a file with "Translate: f"; the body goes to the consumer, the returned response holds the
    // head only. A non-2xx answer is returned like any other.
    HttpResponse GetFile(const std::string& path, HttpBodyConsumer& consumer) const;

    // The absolute address of a target, or HttpTransportError when it is not on the client's origin.
    std::string RequestTarget(const std::string& path) const;
    // True when the target is a path or a URL of the client's origin.
    bool IsOnOwnOrigin(const std::string& path) const;
    // The path that a listed address names on the client's origin, percent-decoded and without trailing
    // slashes; nothing for an address on another origin, or none at all.
    std::optional<std::string> PathOnServer(const std::string& href) const;
    // The HTTP client the requests go through.
    HttpClient& Client() const { return client_; }

private:
    HttpResponse SendPropfind(const std::string& target, std::span<const XmlName> properties) const;

    HttpClient& client_;
};

} // namespace launcher::net
