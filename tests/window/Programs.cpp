/*
 * Runs other programs for the window tests with fork and exec: a tool run to completion with its
 * standard output captured, a server that reports readiness by writing a line to an inherited
 * pipe, and a background program with its own environment, folder and error file. A child whose
 * exec fails ends with 127; StartedProgram's own setup failures in the child end it with 126.
 */
#include "Programs.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace launcher::testkit {

// The argv pointers point into the caller's strings and end with the null entry exec needs;
// without an environment, the process's own environ is passed.
void ExecOrExit(const std::vector<std::string>& arguments, char** environment) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvpe(argv[0], argv.data(), environment != nullptr ? environment : environ);
    // _exit runs no atexit handlers and flushes no stdio buffers copied from the parent.
    _exit(127);
}

ProgramResult RunProgram(const std::vector<std::string>& arguments) {
    std::array<int, 2> pipeEnds{};
    // Both ends close on exec; dup2 gives the child's stdout a copy without that flag, so only
    // that copy keeps the pipe open in the program.
    if (pipe2(pipeEnds.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        ExecOrExit(arguments);
    }
    // Closing the write end here lets read return 0 once the program closes its stdout.
    close(pipeEnds[1]);
    ProgramResult result;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = read(pipeEnds[0], buffer.data(), buffer.size());
        if (count > 0) {
            result.output.append(buffer.data(), static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeEnds[0]);
    int status = 0;
    // Reaping only after the pipe is drained keeps a program with much output from blocking on a
    // full pipe.
    waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {
// Reads bytes until a newline, end of file or the one shared deadline, and returns what came so
// far without the newline, empty when nothing did.
std::string ReadLine(int descriptor, std::chrono::seconds limit) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + limit;
    std::string line;
    while (steady_clock::now() < deadline) {
        pollfd readable{descriptor, POLLIN, 0};
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (poll(&readable, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) {
            break;
        }
        char next = 0;
        if (read(descriptor, &next, 1) != 1 || next == '\n') {
            break;
        }
        line += next;
    }
    return line;
}
} // namespace

AnnouncingServer::AnnouncingServer(
    const std::function<std::vector<std::string>(int descriptor)>& commandLine) {
    std::array<int, 2> pipeEnds{};
    if (pipe(pipeEnds.data()) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Only the read end closes on exec: the server must keep the write end whose number is on its
    // command line.
    fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
    const auto arguments = commandLine(pipeEnds[1]);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        ExecOrExit(arguments);
    }
    // With the parent's write end closed, a server that exits before announcing gives end of file,
    // so the constructor fails at once instead of after 30 seconds.
    close(pipeEnds[1]);
    announcement_ = ReadLine(pipeEnds[0], std::chrono::seconds(30));
    close(pipeEnds[0]);
    if (announcement_.empty()) {
        Stop();
        throw std::runtime_error(arguments.front() + " did not start");
    }
}

AnnouncingServer::~AnnouncingServer() {
    Stop();
}

void AnnouncingServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

StartedProgram::StartedProgram(const std::vector<std::string>& arguments,
                               const std::filesystem::path& workingDirectory,
                               const std::map<std::string, std::optional<std::string>>& environmentChanges,
                               const std::optional<std::filesystem::path>& standardErrorFile) {
    // Everything the child needs is prepared here: after fork only exec-safe calls are made.
    std::vector<std::string> entries;
    // Inherited entries whose name is among the changes are dropped and the changes with a value
    // are appended, so a change without a value removes the variable.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!environmentChanges.contains(text.substr(0, text.find('=')))) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : environmentChanges) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> environment;
    for (auto& entry : entries) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    const std::string folder = workingDirectory.string();
    const std::string errorFile = standardErrorFile ? standardErrorFile->string() : std::string();

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
        }
        if (!errorFile.empty()) {
            // This descriptor closes on exec, and its dup2 copy on stderr stays as the program's
            // error stream.
            const int errors = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) {
                _exit(126);
            }
        }
        ExecOrExit(arguments, environment.data());
    }
}

StartedProgram::~StartedProgram() {
    if (!exitCode_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void StartedProgram::Signal(int signal) {
    if (!exitCode_ && pid_ > 0) {
        kill(pid_, signal);
    }
}

std::optional<int> StartedProgram::WaitForExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exitCode_) {
        int status = 0;
        // WNOHANG polls every 50 ms; once an exit code is stored, later calls, Signal and the
        // destructor no longer touch the reaped pid.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return exitCode_;
}

} // namespace launcher::testkit
