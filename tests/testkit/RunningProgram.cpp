/*
 * Starts a program with posix_spawn and tracks it by its id. Standard input comes from /dev/null,
 * standard output and error are appended to files, and it runs in a given working directory with
 * an edited copy of this process's environment. Running polls waitpid without blocking and stores
 * the exit code the first time it reaps the child. WaitForExit and Signal both go through Running,
 * and the destructor kills and reaps a child not yet seen to end.
 */
#include "testkit/RunningProgram.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace launcher::testkit {

using namespace std::chrono_literals;

// The condition is checked before the first sleep, so one that already holds returns at once. With
// a limit of 1 s and a condition that never holds, checks happen at about 0, 0.2, … 1.0 s: roughly
// six checks before false is returned.
bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

namespace {

// Keeps every NAME=value entry of this process whose name is not among the changes, then appends
// each change that has a value. For example, {PATH: "/bin", HOME: nothing} drops both existing
// entries and adds only PATH=/bin.
std::vector<std::string>
ChangedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!changes.contains(text.substr(0, text.find('=')))) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    return entries;
}

// The pointers point into the strings, so the texts must stay alive and unchanged while the result
// is used. The closing nullptr ends argv and envp as exec expects.
std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Owns the file actions so they are destroyed on every path, including the throw after a failed
// spawn.
class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

} // namespace

RunningProgram::RunningProgram(const Start& start) {
    // argv[0] is the program path itself; posix_spawn, unlike posix_spawnp, does not search PATH.
    std::vector<std::string> arguments{start.program.string()};
    arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());
    std::vector<std::string> environment = ChangedEnvironment(start.environmentChanges);
    auto argv = NullTerminated(arguments);
    auto envp = NullTerminated(environment);

    SpawnFileActions actions;
    // File actions run in the child in this order before exec. The two opens come before the
    // chdir, so relative output paths are resolved from this process's working directory. O_APPEND
    // lets both streams name the same file without overwriting each other.
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, start.standardOutput.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, start.standardError.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(actions.get(), start.workingDirectory.c_str());
    const int failure = posix_spawn(&pid_, argv.front(), actions.get(), nullptr, argv.data(), envp.data());
    if (failure != 0) {
        // posix_spawn returns its error number rather than setting errno, hence strerror(failure).
        pid_ = -1;
        throw std::runtime_error("cannot start " + start.program.string() + ": " + std::strerror(failure));
    }
}

RunningProgram::RunningProgram(pid_t adopted) : pid_(adopted) {}

RunningProgram::~RunningProgram() {
    // Only a child not yet reaped is killed, and waiting for it afterwards leaves no zombie
    // behind.
    if (!exitCode_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The result of WaitUntil is not needed: exitCode_ holds a value exactly when Running has reaped
// the child.
std::optional<int> RunningProgram::WaitForExit(std::chrono::seconds limit) {
    WaitUntil(limit, [this] { return !Running(); });
    return exitCode_;
}

bool RunningProgram::Running() {
    if (exitCode_) {
        return false;
    }
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Only a return equal to the child's id
    // means it was reaped, and since a reaped child cannot be waited for again, its status is
    // stored right away.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
        return true;
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

// Checking Running first means no signal is sent to an id that has already been reaped.
void RunningProgram::Signal(int signal) {
    if (Running()) {
        ::kill(pid_, signal);
    }
}

} // namespace launcher::testkit
