#pragma once

// A program a test runs in the background on POSIX systems, with its standard streams in files: the
// local world, or the launcher started as a player starts it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launcher::testkit {

// Waits (polling) until the condition holds; false when it still does not at the limit.
bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& condition);

// A program started with its standard streams written to files and with changes to the environment
// (entries without a value are removed). Killed at the end if it still runs.
class RunningProgram {
public:
    struct Start {
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::filesystem::path workingDirectory;
        std::map<std::string, std::optional<std::string>> environmentChanges;
        std::filesystem::path standardOutput;
        std::filesystem::path standardError;
    };
    explicit RunningProgram(const Start& start);
    // A child this process has taken over (as the reaper of orphans) from a program that ended.
    explicit RunningProgram(pid_t adopted);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // The exit code once it ended (-1 when a signal ended it); nothing while it still runs at the limit.
    std::optional<int> WaitForExit(std::chrono::seconds limit);
    bool Running();
    // Sends the signal while the program runs.
    void Signal(int signal);

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

} // namespace launcher::testkit
