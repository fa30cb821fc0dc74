#include "platform/LocalBrowserSystem.h"
#include "platform/PathText.h"
#include "platform/ShellComApartmentWindows.h"

#include <cstdint>
#include <shellapi.h>
#include <string>

namespace launcher::platform {

// The address is opened as a document with the shell's handler for its scheme, the player's default
// browser. It goes over in UTF-16, so letters beyond ASCII reach the browser as they are.
bool HandToSystemOpener(const std::string& url) {
    const std::wstring address = PathFromUtf8(url).native();
    const ShellComApartment apartment;
    const auto result = reinterpret_cast<std::intptr_t>(
        ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are the shell's error codes.
    if (result <= 32) {
        ReportBrowserFailure("Fehler " + std::to_string(result));
        return false;
    }
    return true;
}

} // namespace launcher::platform
