#include "Programs.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace launcher::testkit {

void ExecOrExit(const std::vector<std::string>& arguments, char** environment) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvpe(argv[0], argv.data(), environment != nullptr ? environment : environ);
    _exit(127);
}

ProgramResult RunProgram(const std::vector<std::string>& arguments) {
    std::array<int, 2> pipeEnds{};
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
    waitpid(child, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

StartedProgram::StartedProgram(const std::vector<std::string>& arguments,
                               const std::filesystem::path& workingDirectory,
                               const std::map<std::string, std::optional<std::string>>& environmentChanges) {
    // Everything the child needs is prepared here: after fork only exec-safe calls are made.
    std::vector<std::string> entries;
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

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (chdir(folder.c_str()) != 0) {
            _exit(126);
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

std::optional<int> StartedProgram::WaitForExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exitCode_) {
        int status = 0;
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
