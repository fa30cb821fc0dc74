#include "VirtualDisplay.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace launcher::testkit {

namespace {

[[noreturn]] void ExecOrExit(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

class XvfbServer {
public:
    XvfbServer() {
        std::array<int, 2> pipeEnds{};
        if (pipe(pipeEnds.data()) != 0) {
            throw std::runtime_error("pipe failed");
        }
        fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // The server must not outlive a test process that crashed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            ExecOrExit({"Xvfb", "-displayfd", std::to_string(pipeEnds[1]), "-screen", "0", "1280x1024x24",
                        "-nolisten", "tcp"});
        }
        close(pipeEnds[1]);
        // Xvfb writes the display number it took once it accepts connections.
        const std::string number = ReadLine(pipeEnds[0]);
        close(pipeEnds[0]);
        if (number.empty()) {
            Stop();
            throw std::runtime_error("Xvfb did not start");
        }
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
    }

    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

private:
    static std::string ReadLine(int descriptor) {
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + seconds(30);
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

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::string name_;
};

} // namespace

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

void UseVirtualDisplay() {
    static const XvfbServer server;
}

std::string FindWindowId(const std::string& title) {
    const auto found =
        RunProgram({"timeout", "30", "xdotool", "search", "--sync", "--name", "^" + title + "$"});
    const std::string& output = found.output;
    return output.substr(0, output.find('\n'));
}

} // namespace launcher::testkit
