#pragma once

// Between the browser opener's check of the address (LocalBrowser.cpp) and each system's hand-over.

#include <string>
#include <string_view>

namespace launcher::platform {

// Hands an address that IsWebAddress accepted to the system's opener, without waiting for it. False when
// that fails, noted through ReportBrowserFailure.
bool HandToSystemOpener(const std::string& url);

// Notes on standard error that the browser could not be opened, without the address, which may hold
// sign-in state.
void ReportBrowserFailure(std::string_view reason);

} // namespace launcher::platform
