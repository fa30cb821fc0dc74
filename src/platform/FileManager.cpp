#include "platform/FileManager.h"

#include "platform/ProcessStarter.h"

#include <string>

namespace launcher::platform {

namespace {

#if defined(_WIN32)
constexpr const char* kOpener = "explorer.exe";
#elif defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// Arguments are passed on as UTF-8; on POSIX systems that is the path's own bytes.
std::string Utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

} // namespace

void OpenInFileManager(const std::filesystem::path& folder) {
    // Not waited for: the reaper collects the opener. A session of its own keeps the file manager it
    // may become alive when the launcher's terminal goes away.
    StartProcess({.program = kOpener, .arguments = {Utf8(folder)}, .ownSession = true}).Release();
}

} // namespace launcher::platform
