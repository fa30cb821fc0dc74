#include "net/Multistatus.h"

#include "common/Text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <utility>

namespace launcher::net {
namespace {

constexpr std::string_view kXmlPrefixNamespace = "http://www.w3.org/XML/1998/namespace";

std::string_view PrefixOf(std::string_view qualifiedName) {
    const auto colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualifiedName.substr(0, colon);
}

std::string_view LocalNameOf(std::string_view qualifiedName) {
    const auto colon = qualifiedName.find(':');
    return colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
}

std::string DeclarationAttributeName(std::string_view prefix) {
    return prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
}

bool IsNamespaceDeclaration(std::string_view attributeName) {
    return attributeName == "xmlns" || attributeName.starts_with("xmlns:");
}

bool DeclaresPrefix(std::string_view attributeName, std::string_view prefix) {
    if (prefix.empty()) {
        return attributeName == "xmlns";
    }
    return attributeName.size() == 6 + prefix.size() && attributeName.starts_with("xmlns:") &&
           attributeName.substr(6) == prefix;
}

// The namespace declarations in effect where an element stands: the elements among it and its
// ancestors that carry attributes, innermost first. It is built top-down as the answer is read, so a name
// is resolved by looking at those few elements only instead of walking up from every element; an element
// without attributes shares its parent's scope.
class NamespaceScope {
public:
    NamespaceScope() = default;
    NamespaceScope(const NamespaceScope& outer, pugi::xml_node element)
        : outer_(element.first_attribute() ? &outer : outer.outer_),
          declaring_(element.first_attribute() ? element : outer.declaring_) {}

    // The namespace bound to the prefix: the nearest declaration. The empty prefix stands for the default
    // namespace; unbound gives empty text. The text lives in the document, nothing is copied.
    std::string_view NamespaceOf(std::string_view prefix) const {
        if (prefix == "xml") {
            return kXmlPrefixNamespace;
        }
        for (const NamespaceScope* scope = this; scope && scope->declaring_; scope = scope->outer_) {
            for (const auto attribute : scope->declaring_.attributes()) {
                if (DeclaresPrefix(attribute.name(), prefix)) {
                    return attribute.value();
                }
            }
        }
        return {};
    }

private:
    // The scope of the nearest ancestor that declares, and the innermost element that may declare.
    const NamespaceScope* outer_ = nullptr;
    pugi::xml_node declaring_;
};

XmlName NameOf(pugi::xml_node element, const NamespaceScope& scope) {
    const std::string_view qualifiedName = element.name();
    return {std::string(scope.NamespaceOf(PrefixOf(qualifiedName))), std::string(LocalNameOf(qualifiedName))};
}

// The structural elements of a multistatus answer: DAV: namespace, local name in any letter case. The
// scope is the element's own.
bool IsDavElement(pugi::xml_node node, std::string_view localName, const NamespaceScope& scope) {
    return node.type() == pugi::node_element && EqualsIgnoringCase(LocalNameOf(node.name()), localName) &&
           scope.NamespaceOf(PrefixOf(node.name())) == kDavNamespace;
}

pugi::xml_node FirstDavChild(pugi::xml_node parent, std::string_view localName,
                             const NamespaceScope& parentScope) {
    for (const auto child : parent.children()) {
        if (IsDavElement(child, localName, NamespaceScope(parentScope, child))) {
            return child;
        }
    }
    return {};
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line carries no code.
int StatusCodeOfLine(std::string_view statusLine) {
    statusLine = Trim(statusLine);
    const auto blank = statusLine.find(' ');
    if (blank == std::string_view::npos) {
        return 0;
    }
    const std::string_view rest = Trim(statusLine.substr(blank + 1));
    int code = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    return error == std::errc{} && end - rest.data() == 3 ? code : 0;
}

bool HasSuccessStatus(pugi::xml_node propstat, const NamespaceScope& scope) {
    const auto status = FirstDavChild(propstat, "status", scope);
    const int code = status ? StatusCodeOfLine(status.text().get()) : 0;
    return code >= 200 && code <= 299;
}

class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& target) : target_(target) {}
    void write(const void* data, size_t size) override {
        target_.append(static_cast<const char*>(data), size);
    }

private:
    std::string& target_;
};

// Notes the prefixes used by element and attribute names in the subtree, in the order of first use; the
// empty prefix for elements in the default namespace.
void CollectPrefixes(pugi::xml_node root, std::vector<std::string>& prefixes) {
    const auto note = [&](std::string_view prefix) {
        if (prefix != "xml" && std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
            prefixes.emplace_back(prefix);
        }
    };
    // Without recursion, so that deeply nested markup cannot exhaust the stack.
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
        const auto element = pending.back();
        pending.pop_back();
        note(PrefixOf(element.name()));
        for (const auto attribute : element.attributes()) {
            const std::string_view name = attribute.name();
            if (!IsNamespaceDeclaration(name) && !PrefixOf(name).empty()) {
                note(PrefixOf(name));
            }
        }
        // Children in reverse, so that they are visited in document order.
        for (auto child = element.last_child(); child; child = child.previous_sibling()) {
            if (child.type() == pugi::node_element) {
                pending.push_back(child);
            }
        }
    }
}

// Text that XML writes as it is, in character data and in a quoted attribute value alike: no markup
// character, no quote and no control character.
bool NeedsNoEscaping(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' ||
               c == '\'';
    });
}

// The declaration of a namespace the element's markup needs because it is declared outside it.
void AppendDeclaration(std::string& markup, std::string_view prefix, std::string_view namespaceUri) {
    markup += ' ';
    markup += DeclarationAttributeName(prefix);
    markup += "=\"";
    markup += namespaceUri;
    markup += '"';
}

// StandaloneMarkup written directly for what nearly every property holds: an element without attributes
// whose content is plain text or nothing, like ownCloud's checksum or DAV:'s collection. Nothing for any
// other element; the text is then the same as the general way writes it, without its copy of the element.
std::optional<std::string> PlainElementMarkup(pugi::xml_node element, const NamespaceScope& outerScope) {
    if (element.first_attribute()) {
        return std::nullopt;
    }
    std::string_view text;
    for (const auto child : element.children()) {
        if (child.type() != pugi::node_pcdata || !text.empty() || !NeedsNoEscaping(child.value())) {
            return std::nullopt;
        }
        text = child.value();
    }
    const std::string_view name = element.name();
    const std::string_view prefix = PrefixOf(name);
    const std::string_view namespaceUri =
        prefix == "xml" ? std::string_view() : outerScope.NamespaceOf(prefix);
    if (!NeedsNoEscaping(namespaceUri)) {
        return std::nullopt;
    }
    std::string markup;
    markup.reserve(2 * name.size() + namespaceUri.size() + text.size() + 16);
    markup += '<';
    markup += name;
    if (!namespaceUri.empty()) {
        AppendDeclaration(markup, prefix, namespaceUri);
    }
    if (!element.first_child()) {
        markup += "/>";
        return markup;
    }
    markup += '>';
    markup += text;
    markup += "</";
    markup += name;
    markup += '>';
    return markup;
}

// The element as markup of its own: namespaces it uses but that are declared outside it (on the property
// element or further up) are declared on it, first in the order of their first use. outerScope is the
// property element's.
std::string StandaloneMarkup(pugi::xml_node element, const NamespaceScope& outerScope) {
    if (auto plain = PlainElementMarkup(element, outerScope)) {
        return std::move(*plain);
    }
    pugi::xml_document copy;
    auto root = copy.append_copy(element);
    pugi::xml_attribute lastDeclaration;
    std::vector<std::string> prefixes;
    CollectPrefixes(root, prefixes);
    for (const auto& prefix : prefixes) {
        const std::string declaration = DeclarationAttributeName(prefix);
        if (root.attribute(declaration.c_str())) {
            continue;
        }
        const std::string namespaceUri(outerScope.NamespaceOf(prefix));
        if (namespaceUri.empty()) {
            continue;
        }
        lastDeclaration = lastDeclaration ? root.insert_attribute_after(declaration.c_str(), lastDeclaration)
                                          : root.prepend_attribute(declaration.c_str());
        lastDeclaration.set_value(namespaceUri.c_str());
    }
    std::string markup;
    StringWriter writer(markup);
    root.print(writer, "", pugi::format_raw);
    return markup;
}

std::string InnerMarkup(pugi::xml_node property, const NamespaceScope& scope) {
    std::string markup;
    StringWriter writer(markup);
    for (const auto child : property.children()) {
        if (child.type() == pugi::node_element) {
            markup += StandaloneMarkup(child, scope);
        } else if (child.type() == pugi::node_pcdata && NeedsNoEscaping(child.value())) {
            markup += child.value();
        } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            child.print(writer, "", pugi::format_raw);
        }
    }
    return markup;
}

bool IsCollectionProperty(pugi::xml_node property, const XmlName& name) {
    if (name.namespaceUri != kDavNamespace) {
        return false;
    }
    if (name.localName == "resourcetype") {
        return std::any_of(property.children().begin(), property.children().end(), [](pugi::xml_node child) {
            return child.type() == pugi::node_element && LocalNameOf(child.name()) == "collection";
        });
    }
    if (name.localName == "iscollection") {
        const std::string_view text = Trim(property.text().get());
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return error == std::errc{} && end == text.data() + text.size() && value == 1;
    }
    return false;
}

void ReadProperties(pugi::xml_node prop, const NamespaceScope& propScope, DavResource& resource) {
    for (const auto property : prop.children()) {
        if (property.type() != pugi::node_element) {
            continue;
        }
        const NamespaceScope scope(propScope, property);
        XmlName name = NameOf(property, scope);
        resource.isCollection = resource.isCollection || IsCollectionProperty(property, name);
        resource.properties.push_back({std::move(name), InnerMarkup(property, scope)});
    }
}

DavResource ReadResponse(pugi::xml_node response, const NamespaceScope& responseScope) {
    DavResource resource;
    bool hrefSeen = false;
    for (const auto child : response.children()) {
        const NamespaceScope childScope(responseScope, child);
        if (!hrefSeen && IsDavElement(child, "href", childScope)) {
            resource.href = std::string(Trim(child.text().get()));
            hrefSeen = true;
        } else if (IsDavElement(child, "propstat", childScope) && HasSuccessStatus(child, childScope)) {
            for (const auto prop : child.children()) {
                const NamespaceScope propScope(childScope, prop);
                if (IsDavElement(prop, "prop", propScope)) {
                    ReadProperties(prop, propScope, resource);
                }
            }
        }
    }
    if (resource.isCollection && !resource.href.empty()) {
        resource.href = WithoutTrailingSlashes(resource.href) + "/";
    }
    return resource;
}

} // namespace

const DavProperty* DavResource::FindProperty(std::string_view namespaceUri,
                                             std::string_view localName) const {
    const auto found = std::find_if(properties.begin(), properties.end(), [&](const DavProperty& property) {
        return property.name.namespaceUri == namespaceUri && property.name.localName == localName;
    });
    return found == properties.end() ? nullptr : &*found;
}

std::vector<DavResource> ParseMultistatus(std::string_view body) {
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
        return {};
    }
    const auto root = document.document_element();
    const NamespaceScope outside;
    const NamespaceScope rootScope(outside, root);
    std::vector<DavResource> resources;
    for (const auto child : root.children()) {
        const NamespaceScope responseScope(rootScope, child);
        if (IsDavElement(child, "response", responseScope)) {
            resources.push_back(ReadResponse(child, responseScope));
        }
    }
    return resources;
}

} // namespace launcher::net
