#pragma once

#include <string>
#include <string_view>

namespace launcher::platform {

// Opens a web address unchanged in the player's default browser: the shell's handler on Windows,
// "xdg-open" on Linux, "open" on macOS, without waiting for it. Failing to start it is not an error
// (the page shows the address); it is noted on standard error without the address, which may hold
// sign-in state.
class LocalBrowser {
public:
    // True when the address was handed to the opener. Only http and https addresses are opened;
    // anything else (file:, javascript:, no scheme, control characters) starts nothing.
    static bool OpenBrowser(const std::string& url);
};

// An http or https address (scheme in any letter case, followed by "//") without control characters.
bool IsWebAddress(std::string_view url);

} // namespace launcher::platform
