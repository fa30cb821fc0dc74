/*
 * Judges navigations and posted messages by turning URIs into local paths through GLib and
 * comparing them with the normalized page file, not by comparing URI strings. It also builds the
 * scripts that carry texts into the page. The bridge script embeds the token as a quoted literal,
 * and a posted message counts only when it starts with that same token.
 */
#include "ui/PagePolicy.h"

#include "ui/GLibPointers.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <random>
#include <utility>

namespace launcher::ui {

namespace {

constexpr std::string_view tokenPlaceholder = "@TOKEN@";

// Without the launcher message handler the script returns before defining anything. deliver copies
// the listener list for each message, so a listener registered during delivery only sees later
// messages, and one listener's exception is logged without stopping the others.
constexpr std::string_view bridgeScriptTemplate = R"JS((() => {
    'use strict';
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers.launcher;
    if (!channel) {
        return;
    }
    const token = @TOKEN@;
    const listeners = [];
    const bridge = Object.freeze({
        sendMessage(message) {
            channel.postMessage(token + String(message));
        },
        receiveMessage(callback) {
            if (typeof callback !== 'function') {
                throw new TypeError('receiveMessage expects a function');
            }
            listeners.push(callback);
        },
    });
    const deliver = (messages) => {
        for (const message of messages) {
            for (const listener of listeners.slice()) {
                try {
                    listener(message);
                } catch (error) {
                    console.error(error);
                }
            }
        }
    };
    Object.defineProperty(window, 'external', {value: bridge, enumerable: true});
    Object.defineProperty(window, '__launcherDeliver', {value: deliver});
})();
)JS";

std::optional<std::filesystem::path> FileOfUri(std::string_view uri) {
    const std::string withoutQuery(uri.substr(0, uri.find_first_of("?#")));
    const GCharPtr path{g_filename_from_uri(withoutQuery.c_str(), nullptr, nullptr)};
    if (!path) {
        return std::nullopt;
    }
    return std::filesystem::path(path.get()).lexically_normal();
}

bool ShowsInlineContent(std::string_view uri) {
    return uri == "about:blank" || uri == "about:srcdoc";
}

} // namespace

// Both sides are normalized lexically, so /a/b/../page.html matches /a/page.html without touching
// the file system.
PagePolicy::PagePolicy(std::optional<std::filesystem::path> pageFile, std::string bridgeToken)
    : pageFile_(pageFile ? std::optional(pageFile->lexically_normal()) : std::nullopt),
      bridgeToken_(std::move(bridgeToken)) {}

bool PagePolicy::IsOwnPage(std::string_view uri) const {
    if (!pageFile_ || uri.empty()) {
        return false;
    }
    const auto file = FileOfUri(uri);
    return file && *file == *pageFile_;
}

NavigationVerdict PagePolicy::Decide(const NavigationRequest& request) const {
    if (request.kind == NavigationKind::Frame &&
        (IsOwnPage(request.uri) || ShowsInlineContent(request.uri))) {
        return {.allowed = true, .openInBrowser = std::nullopt};
    }
    if (request.redirect || !IsWebAddress(request.uri)) {
        return {};
    }
    return {.allowed = false, .openInBrowser = request.uri};
}

std::optional<std::string> PagePolicy::AcceptMessage(std::string_view shownUri,
                                                     std::string_view posted) const {
    if (bridgeToken_.empty() || !IsOwnPage(shownUri) || !posted.starts_with(bridgeToken_)) {
        return std::nullopt;
    }
    return std::string(posted.substr(bridgeToken_.size()));
}

std::string PagePolicy::BridgeScript() const {
    std::string script(bridgeScriptTemplate);
    script.replace(script.find(tokenPlaceholder), tokenPlaceholder.size(), ScriptStringLiteral(bridgeToken_));
    return script;
}

std::string NewBridgeToken() {
    std::random_device source;
    constexpr std::string_view digits = "0123456789abcdef";
    std::string token;
    for (int index = 0; index < 32; ++index) {
        token += digits[source() % digits.size()];
    }
    return token;
}

bool IsWebAddress(std::string_view uri) {
    const std::string text(uri);
    const GCharPtr scheme{g_uri_parse_scheme(text.c_str())};
    return scheme &&
           (g_ascii_strcasecmp(scheme.get(), "http") == 0 || g_ascii_strcasecmp(scheme.get(), "https") == 0);
}

std::string DeliveryScript(const std::vector<std::string>& texts) {
    std::string script = "window.__launcherDeliver([";
    for (const auto& text : texts) {
        // A comma goes before every text but the first, found by address; for {"a","b"} the script
        // is window.__launcherDeliver(["a","b"]); and with no texts the loop never reaches
        // front().
        if (&text != &texts.front()) {
            script += ',';
        }
        script += ScriptStringLiteral(text);
    }
    script += "]);";
    return script;
}

std::string ScriptStringLiteral(std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace launcher::ui
