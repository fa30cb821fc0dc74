#include "platform/LocalBrowser.h"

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

// The scheme's letters in any case; the prefix is given in lower case. This folder stands below the
// text helpers of common/, so it compares the few ASCII letters itself.
bool StartsWithIgnoringCase(std::string_view text, std::string_view lowerCasePrefix) {
    const auto lowered = [](char character) {
        return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
    };
    return text.size() >= lowerCasePrefix.size() &&
           std::equal(lowerCasePrefix.begin(), lowerCasePrefix.end(), text.begin(),
                      [&](char expected, char actual) { return lowered(actual) == expected; });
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
