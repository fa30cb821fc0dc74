#pragma once

// Other programs run by the window tests: X tools that inspect the display, and the launcher itself.

#include <chrono>
#include <filesystem>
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

// A program started in the background, killed at the end if it still runs.
class StartedProgram {
public:
    // Environment entries with a value are set, those without are removed.
    StartedProgram(const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory,
                   const std::map<std::string, std::optional<std::string>>& environmentChanges);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    // The exit code once it ended (-1 when a signal ended it); nothing while it still runs at the limit.
    std::optional<int> WaitForExit(std::chrono::seconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

} // namespace launcher::testkit
