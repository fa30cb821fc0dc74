#pragma once

// What the launcher's page may do in the web view, decided without the web engine.
//
// The page bridge: a user script, injected at document start into the top frame, defines
// window.external.sendMessage(text) and window.external.receiveMessage(callback). Messages carry a
// per-window token ahead of the text, so that a frame which reaches the message channel without the
// bridge cannot speak for the page; only messages posted while the top frame shows the launcher's own
// page count.
//
// Navigation: the engine does not tell which frame navigates, so one rule holds for all of them. A
// frame may show the launcher's page file, about:blank or about:srcdoc; anything else is refused, and
// so the top frame never leaves the page and sub-frames show only inline content. New windows are never
// opened. A refused http or https address goes to the system browser instead, unless the engine
// reached it by a redirect.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::ui {

enum class NavigationKind {
    Frame,     // a frame is about to show a document
    NewWindow, // a link or script asks for a window of its own
};

struct NavigationRequest {
    NavigationKind kind = NavigationKind::Frame;
    std::string uri; // empty when the engine gave none
    bool redirect = false;
};

struct NavigationVerdict {
    bool allowed = false;
    // A refused address to open in the system browser instead.
    std::optional<std::string> openInBrowser;
    bool operator==(const NavigationVerdict&) const = default;
};

class PagePolicy {
public:
    // The page file is an absolute path; without one no document counts as the launcher's page. An
    // empty token makes every posted message count for nothing.
    PagePolicy(std::optional<std::filesystem::path> pageFile, std::string bridgeToken);

    // A file URI of the page file; query and fragment do not matter.
    bool IsOwnPage(std::string_view uri) const;

    NavigationVerdict Decide(const NavigationRequest& request) const;

    // The text of a message posted to the channel while the top frame shows shownUri, when it counts.
    std::optional<std::string> AcceptMessage(std::string_view shownUri, std::string_view posted) const;

    // The user script that defines the bridge in the page, with this policy's token.
    std::string BridgeScript() const;

private:
    std::optional<std::filesystem::path> pageFile_;
    std::string bridgeToken_;
};

// The name under which the page posts to the launcher: window.webkit.messageHandlers.<name>.
inline constexpr const char* messageChannelName = "launcher";

// A fresh random token for one window's bridge.
std::string NewBridgeToken();

// An http or https address (the scheme in any case).
bool IsWebAddress(std::string_view uri);

// The script that hands the texts to the page's listeners: each listener is called once per text, the
// texts in order.
std::string DeliveryScript(const std::vector<std::string>& texts);

// A JavaScript string literal holding the text; non-ASCII characters (among them the line separators
// U+2028 and U+2029) are escaped and invalid UTF-8 is replaced.
std::string ScriptStringLiteral(std::string_view text);

} // namespace launcher::ui
