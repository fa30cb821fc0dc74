#pragma once

// The one way the launcher starts other programs: the browser opener, the game, the restart after an
// update, and the question to a new launcher which version it is.
//
// A program gets its arguments one by one, never through a command interpreter, so blanks, quotes, "$"
// and ";" stay inside their argument; on Windows, where a program gets one command line, each argument
// is quoted by the rules its runtime undoes. It inherits the launcher's standard streams and no other
// descriptor or handle: the launcher opens everything close-on-exec, and the start closes whatever else is
// open as a second line of defence. Signal dispositions and the signal mask start out at their defaults.
//
// No child is left as a zombie: every started child is watched from its start by one process-wide
// reaper, which collects exactly the children it started (never "any child"), so a ChildProcess may
// be dropped while its program still runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace launcher::platform {

using ProcessId = std::int64_t;

// The launcher's own process, for names that must differ between two launchers running at once.
ProcessId CurrentProcessId();

struct ProcessStart {
    // A path, or a name without "/" that is looked up in PATH.
    std::filesystem::path program{};
    // The arguments after the program's name.
    std::vector<std::string> arguments{};
    // Empty: the launcher's own working directory.
    std::optional<std::filesystem::path> workingDirectory{};
    // The child leads a session of its own, so closing the terminal the launcher was started from, or
    // Ctrl+C there, does not end it (a browser or the game outlives the launcher).
    bool ownSession = false;
};

struct ChildState; // what the operating system's branch keeps per child
struct ProgramAnswer;

// A started program. Move-only; dropping it (or Release) lets the program run on.
class ChildProcess {
public:
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;

    ProcessId pid() const;
    // The exit code once the program has ended within limit (128 + the signal's number when a signal
    // ended it); nothing when the limit passed or stop was requested first: the program then runs on.
    std::optional<int> WaitFor(std::chrono::milliseconds limit, std::stop_token stop = {});
    // The exit code, however long the program runs.
    int Wait();
    // Lets go of the program: it runs on and is collected when it ends. No call but destruction and
    // assignment is allowed afterwards.
    void Release();

    friend ChildProcess StartProcess(const ProcessStart& start);
    friend std::optional<ChildProcess> StartThroughShell(const ProcessStart& start);
    friend ProgramAnswer AskProgram(const ProcessStart& start, std::chrono::milliseconds limit,
                                    std::size_t outputLimit, std::stop_token stop);

private:
    explicit ChildProcess(std::shared_ptr<ChildState> child);
    ChildState& Child() const;

    std::shared_ptr<ChildState> child_;
};

// Starts the program. Throws std::system_error naming the program when it cannot be started (not
// found, not executable, the working directory missing, an argument holding a NUL character).
ChildProcess StartProcess(const ProcessStart& start);

// Starts the program as the player's desktop would: on Windows through the shell (ShellExecuteExW), which
// honours what the program's manifest asks for, such as elevation, and may hand the start to a program
// that runs already, so that no process comes back (nothing then). On other systems the program is
// started directly, as StartProcess does. A folder is no program: it is refused, not opened in the file
// manager. Throws std::system_error naming the program as StartProcess does; start.ownSession does not
// apply through the shell, which ties no program to the launcher's console.
std::optional<ChildProcess> StartThroughShell(const ProcessStart& start);

// What a program wrote to its standard output, and how it ended.
struct ProgramAnswer {
    // The exit code, as WaitFor gives it; nothing when the program had not ended within the limit or
    // before the stop and was ended then.
    std::optional<int> exitCode;
    // At most the output limit's bytes; the rest is read and dropped.
    std::string output;
};

// Runs the program with its standard input and standard error on the null device and its standard output
// in a pipe that is read, and waits until it ends, limit has passed or stop is requested. A program that
// still runs then is killed, on POSIX systems together with what it started, since it runs in a session
// of its own whatever start.ownSession says. Throws std::system_error as StartProcess does.
ProgramAnswer AskProgram(const ProcessStart& start, std::chrono::milliseconds limit, std::size_t outputLimit,
                         std::stop_token stop = {});

} // namespace launcher::platform
