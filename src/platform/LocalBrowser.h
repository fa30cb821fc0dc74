#pragma once

#include <string>

namespace launcher::platform {

// Opens a URL unchanged in the player's default browser: the shell's handler on Windows, "xdg-open"
// on Linux, "open" on macOS. Failing to start it is not an error: the caller has shown the URL.
class LocalBrowser {
public:
    static void OpenBrowser(const std::string& url);
};

} // namespace launcher::platform
