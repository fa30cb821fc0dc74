#include "platform/LocalBrowser.h"

#include "common/Text.h"

#include <algorithm>
#include <iostream>

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <string>
#else
#include "platform/ProcessStarter.h"
#endif

namespace launcher::platform {

namespace {

bool IsControlCharacter(char character) {
    const auto byte = static_cast<unsigned char>(character);
    return byte < 0x20 || byte == 0x7F;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

void ReportFailure(std::string_view reason) {
    std::cerr << "Browser konnte nicht geöffnet werden: " << reason << std::endl;
}

#if !defined(_WIN32)
bool StartOpener(const std::string& url) {
#if defined(__APPLE__)
    const char* const opener = "open";
#else
    const char* const opener = "xdg-open";
#endif
    try {
        // Not waited for: the reaper collects the opener when it ends. A session of its own keeps the
        // browser it may become alive when the launcher's terminal goes away.
        StartProcess({.program = opener, .arguments = {url}, .ownSession = true}).Release();
        return true;
    } catch (const std::exception& error) {
        ReportFailure(error.what());
        return false;
    }
}
#endif

} // namespace

bool IsWebAddress(std::string_view url) {
    return (StartsWithIgnoringCase(url, "http://") || StartsWithIgnoringCase(url, "https://")) &&
           std::none_of(url.begin(), url.end(), IsControlCharacter);
}

bool LocalBrowser::OpenBrowser(const std::string& url) {
    if (!IsWebAddress(url)) {
        return false;
    }
#if defined(_WIN32)
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        ReportFailure("Fehler " + std::to_string(result));
        return false;
    }
    return true;
#else
    return StartOpener(url);
#endif
}

} // namespace launcher::platform
