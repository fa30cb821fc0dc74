/*
 * Starts one private Xvfb per process and points DISPLAY at it, and asks X command-line tools
 * where a window is. XvfbServer forks the server with a pipe's write end as its -displayfd, reads
 * the display number it writes once ready, and sets DISPLAY; its destructor terminates and reaps
 * the server.
 */
#include "VirtualDisplay.h"

#include "Programs.h"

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

class XvfbServer {
public:
    XvfbServer() {
        std::array<int, 2> pipeEnds{};
        if (pipe(pipeEnds.data()) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // The read end closes on exec so only the write end reaches Xvfb; the parent closes its
        // write end below so a server that dies early yields end of file.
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
        // Nothing read within 30 seconds, or end of file first, means no display: the child is
        // terminated and reaped before the throw.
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

void UseVirtualDisplay() {
    // Built once on the first call, with the static's thread-safe initialisation; its destruction
    // at exit stops Xvfb.
    static const XvfbServer server;
}

namespace {
// -1 when the label is missing; otherwise stoi skips the blanks after it and reads the number, so
// "Width: 1024" gives 1024.
int NumberAfter(const std::string& report, const std::string& label) {
    const auto start = report.find(label);
    return start == std::string::npos ? -1 : std::stoi(report.substr(start + label.size()));
}
} // namespace

WindowGeometry ReadWindowGeometry(const std::string& windowId) {
    const std::string report = RunProgram({"xwininfo", "-id", windowId}).output;
    return {NumberAfter(report, "Absolute upper-left X:"), NumberAfter(report, "Absolute upper-left Y:"),
            NumberAfter(report, "Width:"), NumberAfter(report, "Height:")};
}

std::string FindWindowId(const std::string& title) {
    // --sync makes xdotool wait until a match exists, timeout ends it after 30 seconds, and the
    // anchors make the name match exactly.
    const auto found =
        RunProgram({"timeout", "30", "xdotool", "search", "--sync", "--name", "^" + title + "$"});
    const std::string& output = found.output;
    // Only the first id is kept; with no match the output is empty and so is the result.
    return output.substr(0, output.find('\n'));
}

} // namespace launcher::testkit
