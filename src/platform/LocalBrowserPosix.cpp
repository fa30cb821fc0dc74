#include "platform/LocalBrowserSystem.h"
#include "platform/ProcessStarter.h"

#include <exception>

namespace launcher::platform {

bool HandToSystemOpener(const std::string& url) {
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
        ReportBrowserFailure(error.what());
        return false;
    }
}

} // namespace launcher::platform
