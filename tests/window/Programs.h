#pragma once

// Other programs run by the window tests: X tools that inspect the display, and the launcher itself.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launcher::testkit {

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

// Runs a program (looked up in PATH, no shell) and waits for it; its standard output is captured.
// Bound tools that may wait with "timeout".
ProgramResult RunProgram(const std::vector<std::string>& arguments);

// In the child after fork: replaces it with the program or ends it with 127.
[[noreturn]] void ExecOrExit(const std::vector<std::string>& arguments, char** environment = nullptr);

// A server started in the background that announces on a pipe when it is ready (Xvfb's -displayfd,
// dbus-daemon's --print-address). It ends with the test process at the latest, also after a crash.
class AnnouncingServer {
public:
    // Builds the command line from the number of the descriptor that the server writes to.
    explicit AnnouncingServer(const std::function<std::vector<std::string>(int descriptor)>& commandLine);
    ~AnnouncingServer();
    AnnouncingServer(const AnnouncingServer&) = delete;
    AnnouncingServer& operator=(const AnnouncingServer&) = delete;

    // The first line the server wrote: the display number, the bus address.
    const std::string& Announcement() const { return announcement_; }

private:
    void Stop();

    pid_t pid_ = -1;
    std::string announcement_;
};

// A program started in the background, killed at the end if it still runs.
class StartedProgram {
public:
    // Environment entries with a value are set, those without are removed. With a file for the
    // standard error stream, it is written there instead of the test's own.
    StartedProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory,
                   const std::map<std::string, std::optional<std::string>>& environmentChanges,
                   const std::optional<std::filesystem::path>& standardErrorFile = std::nullopt);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // The exit code once it ended (-1 when a signal ended it); nothing while it still runs at the limit.
    std::optional<int> WaitForExit(std::chrono::seconds limit);

    // Sends the signal while the program runs.
    void Signal(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

} // namespace launcher::testkit
