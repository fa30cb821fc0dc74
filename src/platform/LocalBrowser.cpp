#include "platform/LocalBrowser.h"

#include "common/Text.h"
#include "platform/LocalBrowserSystem.h"

#include <algorithm>
#include <iostream>

// The check of the address, for every system; the hand-over to the system's opener is in
// LocalBrowserWindows.cpp and LocalBrowserPosix.cpp.

namespace launcher::platform {

namespace {

bool IsControlCharacter(char character) {
    const auto byte = static_cast<unsigned char>(character);
    return byte < 0x20 || byte == 0x7F;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

} // namespace

bool IsWebAddress(std::string_view url) {
    return (StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://")) &&
           std::none_of(url.begin(), url.end(), IsControlCharacter);
}

void ReportBrowserFailure(std::string_view reason) {
    std::cerr << "Browser konnte nicht geöffnet werden: " << reason << std::endl;
}

bool LocalBrowser::OpenBrowser(const std::string& url) {
    return IsWebAddress(url) && HandToSystemOpener(url);
}

} // namespace launcher::platform
