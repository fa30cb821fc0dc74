#include "platform/LocalBrowser.h"

#if defined(_WIN32)
#include <shellapi.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace launcher::platform {

namespace {
#if !defined(_WIN32)
// Starts the opener detached: an intermediate child forks the opener and exits at once, so the
// opener is never left as a zombie of ours and nothing waits for the browser.
void StartDetached(const char* program, const std::string& url) {
    const pid_t child = fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            char* const argv[] = {const_cast<char*>(program), const_cast<char*>(url.c_str()), nullptr};
            execvp(program, argv);
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}
#endif
} // namespace

void LocalBrowser::OpenBrowser(const std::string& url) {
#if defined(_WIN32)
    ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#elif defined(__linux__)
    StartDetached("xdg-open", url);
#elif defined(__APPLE__)
    StartDetached("open", url);
#else
    (void)url;
#endif
}

} // namespace launcher::platform
