#pragma once

// The multistatus answer of a PROPFIND (RFC 4918) read into its entries: each entry's address, whether
// it is a collection, and the properties that its successful propstat blocks carry.

#include <string>
#include <string_view>
#include <vector>

namespace launcher::net {

inline constexpr std::string_view kDavNamespace = "DAV:";
// The namespace of the properties that ownCloud-compatible servers (ownCloud, Nextcloud, oCIS,
// OpenCloud) define for themselves, e.g. "name" and "checksums".
inline constexpr std::string_view kOwnCloudNamespace = "http://owncloud.org/ns";

// An XML name resolved to its namespace, whatever prefix the document used for it.
struct XmlName {
    std::string namespaceUri;
    std::string localName;

    bool operator==(const XmlName&) const = default;
};

struct DavProperty {
    XmlName name;
    // The inner markup of the property element: child elements with their tags and the namespace
    // declarations they need, character data with its XML escaping. Empty for an empty element.
    std::string value;
};

// One entry of a multistatus answer.
struct DavResource {
    // As the server sent it; a collection's ends in exactly one "/".
    std::string href;
    bool isCollection = false;
    // Only those of the entry's propstat blocks with a 2xx status, in document order.
    std::vector<DavProperty> properties;

    // The property with this name, or nullptr.
    const DavProperty* FindProperty(std::string_view namespaceUri, std::string_view localName) const;
};

// The entries of a multistatus body in document order; none when the body is not well-formed XML.
std::vector<DavResource> ParseMultistatus(std::string_view body);

} // namespace launcher::net
