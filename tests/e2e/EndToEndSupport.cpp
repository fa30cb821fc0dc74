/*
 * Gives the end-to-end tests their operating-system and desktop helpers: a file lock that lets one
 * run at a time use the fixed ports, subreaper setup with a /proc scan for a restarted launcher's
 * successor, and wrappers for unzip, xdotool and import. AdoptOrphans must run before the launcher
 * restarts, or WaitForChildRunning cannot find its successor.
 */
#include "EndToEndSupport.h"

#include "Programs.h"
#include "testkit/ProcessStatus.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace launcher::e2e {

using namespace std::chrono_literals;

PortLock::PortLock(int portBase) {
    // One lock file per port base, so runs with different bases never wait on each other.
    const auto file =
        fs::temp_directory_path() / ("rodazuvavi-e2e-ports-" + std::to_string(portBase) + ".lock");
    // Close-on-exec: the world and the launcher must not keep holding the lock after the test.
    lock_ = platform::Descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock_) {
        throw std::runtime_error("cannot open " + file.string());
    }
    // Blocks while another run holds the lock; EINTR resumes the wait. The lock lasts while lock_
    // keeps the descriptor open.
    while (::flock(lock_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot lock " + file.string());
        }
    }
}

void AdoptOrphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot become the reaper of orphans");
    }
}

std::optional<pid_t> WaitForChildRunning(const fs::path& executable, std::chrono::seconds limit) {
    std::optional<pid_t> found;
    WaitUntil(limit, [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            // Only all-digit /proc entries are processes; one that ends mid-scan fails
            // read_symlink and is skipped.
            if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            std::error_code error;
            const auto running = fs::read_symlink(entry.path() / "exe", error);
            const auto status = testkit::StatusOf(std::stoll(name));
            // Requiring this process as parent ignores copies of the executable run by others.
            if (!error && running == executable && status && status->parent == ::getpid()) {
                found = std::stoi(name);
                return true;
            }
        }
        return false;
    });
    return found;
}

void Unpack(const fs::path& archive, const fs::path& folder) {
    // -o overwrites without prompting, so unpacking over an installed folder cannot stall.
    const auto result = testkit::RunProgram({"unzip", "-q", "-o", archive.string(), "-d", folder.string()});
    if (result.exitCode != 0) {
        throw std::runtime_error("unzip failed for " + archive.string());
    }
}

void ClickInWindow(const testkit::WindowGeometry& window, int x, int y) {
    // Adds the window origin to page coordinates; --sync waits for the pointer before clicking.
    testkit::RunProgram({"xdotool", "mousemove", "--sync", std::to_string(window.x + x),
                         std::to_string(window.y + y), "click", "1"});
}

void Screenshot(const fs::path& file) {
    testkit::RunProgram({"import", "-window", "root", file.string()});
}

} // namespace launcher::e2e
