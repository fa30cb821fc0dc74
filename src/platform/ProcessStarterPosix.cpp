#include "platform/Deadline.h"
#include "platform/Descriptor.h"
#include "platform/ProcessStarter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

extern char** environ;

namespace launcher::platform {

namespace {

// How often the reaper looks after a child whose end it cannot be woken by (no pidfd: not Linux, or
// a kernel or sandbox without pidfd_open).
constexpr int kFallbackPollMilliseconds = 50;

// A descriptor that becomes readable when the child ends; empty where the system has none.
Descriptor OpenExitSignal([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // pidfds are always close-on-exec.
    return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    return Descriptor();
#endif
}

int ExitCode(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

[[noreturn]] void ThrowStartError(int error, const std::string& program) {
    throw std::system_error(error, std::generic_category(),
                            "Das Programm '" + program + "' kann nicht gestartet werden");
}

} // namespace

struct ChildState {
    explicit ChildState(std::string name) : program(std::move(name)) {}

    const std::string program;
    pid_t pid = 0;         // set once started, before the reaper sees the child
    Descriptor exitSignal; // likewise; then used by the reaper only

    std::mutex mutex;
    std::condition_variable_any ended;
    std::optional<int> exitCode; // guarded by mutex
    int lostError = 0;           // guarded by mutex: why the exit status could not be collected

    bool HasEnded() const { return exitCode.has_value() || lostError != 0; }

    int ResultLocked() const {
        if (lostError != 0) {
            throw std::system_error(lostError, std::generic_category(),
                                    "Der Endestatus des Programms '" + program + "' ist nicht verfügbar");
        }
        return *exitCode;
    }
};

namespace {

// Collects every child that StartProcess started, each by its own process id, as soon as it ends.
// One thread, started with the first child; it never ends and is detached, so it never holds up the
// end of the launcher, and it owns a share of itself, so nothing it uses is destroyed at exit.
class Reaper {
public:
    static Reaper& Instance() {
        static const std::shared_ptr<Reaper> reaper = Start();
        return *reaper;
    }

    Reaper() {
        int ends[2] = {-1, -1};
#if defined(__linux__)
        const int made = ::pipe2(ends, O_CLOEXEC | O_NONBLOCK);
#else
        const int made = ::pipe(ends);
        for (const int end : ends) {
            ::fcntl(end, F_SETFD, FD_CLOEXEC);
            ::fcntl(end, F_SETFL, O_NONBLOCK);
        }
#endif
        if (made != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "Der Wächter über gestartete Programme kann nicht beginnen");
        }
        wakeRead_ = Descriptor(ends[0]);
        wakeWrite_ = Descriptor(ends[1]);
    }

    void Watch(std::shared_ptr<ChildState> child) {
        {
            const std::scoped_lock lock(mutex_);
            children_.push_back(std::move(child));
        }
        const char wake = 1;
        // A full pipe already wakes the reaper.
        [[maybe_unused]] const auto ignored = ::write(wakeWrite_.get(), &wake, 1);
    }

private:
    static std::shared_ptr<Reaper> Start() {
        auto reaper = std::make_shared<Reaper>();
        std::thread([reaper] { reaper->Run(); }).detach();
        return reaper;
    }

    [[noreturn]] void Run() {
        for (;;) {
            WaitForAnEnd();
            Collect();
        }
    }

    void WaitForAnEnd() {
        std::vector<pollfd> watched{{wakeRead_.get(), POLLIN, 0}};
        bool pollAgain = false;
        {
            const std::scoped_lock lock(mutex_);
            // Only this thread removes children, so their descriptors stay open while it polls.
            for (const auto& child : children_) {
                if (child->exitSignal) {
                    watched.push_back({child->exitSignal.get(), POLLIN, 0});
                } else {
                    pollAgain = true;
                }
            }
        }
        ::poll(watched.data(), watched.size(), pollAgain ? kFallbackPollMilliseconds : -1);
        char drained[64];
        while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
        }
    }

    void Collect() {
        const std::scoped_lock lock(mutex_);
        std::erase_if(children_, [](const std::shared_ptr<ChildState>& child) { return TryCollect(*child); });
    }

    // True when the child has ended and waiters have been told.
    static bool TryCollect(ChildState& child) {
        int status = 0;
        pid_t result = 0;
        do {
            result = ::waitpid(child.pid, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0) {
            return false;
        }
        {
            const std::scoped_lock lock(child.mutex);
            if (result == child.pid) {
                child.exitCode = ExitCode(status);
            } else {
                child.lostError = errno; // ECHILD: SIGCHLD is ignored, so the system collected it
            }
        }
        child.ended.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<ChildState>> children_; // guarded by mutex_
    Descriptor wakeRead_;
    Descriptor wakeWrite_;
};

class SpawnActions {
public:
    SpawnActions() { Check(::posix_spawn_file_actions_init(&actions_)); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }

    static void Check(int error) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category());
        }
    }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { SpawnActions::Check(::posix_spawnattr_init(&attributes_)); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// A pipe whose ends are close-on-exec, the reading end optionally non-blocking.
std::pair<Descriptor, Descriptor> OpenPipe(bool nonBlockingRead) {
    int ends[2] = {-1, -1};
#if defined(__linux__)
    const int made = ::pipe2(ends, O_CLOEXEC);
#else
    const int made = ::pipe(ends);
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
#endif
    if (made != 0) {
        throw std::system_error(errno, std::generic_category(), "Eine Pipe kann nicht angelegt werden");
    }
    if (nonBlockingRead) {
        ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL, 0) | O_NONBLOCK);
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// Where the child's standard input and output go instead of the launcher's own.
struct Redirection {
    int output = -1; // a descriptor that becomes the child's standard output; -1: none
};

void AddFileActions(SpawnActions& actions, const ProcessStart& start, const Redirection& redirection) {
    if (redirection.output >= 0) {
        SpawnActions::Check(
            ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        SpawnActions::Check(
            ::posix_spawn_file_actions_adddup2(actions.get(), redirection.output, STDOUT_FILENO));
        SpawnActions::Check(
            ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    }
    if (start.workingDirectory) {
        SpawnActions::Check(
            ::posix_spawn_file_actions_addchdir_np(actions.get(), start.workingDirectory->c_str()));
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    SpawnActions::Check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));
#elif defined(__APPLE__)
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SpawnActions::Check(::posix_spawn_file_actions_addinherit_np(actions.get(), standard));
    }
#endif
}

// A launcher library may ignore SIGPIPE or block signals in the starting thread; neither must reach
// the program.
void SetAttributes(SpawnAttributes& attributes, const ProcessStart& start) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    SpawnActions::Check(::posix_spawnattr_setsigmask(attributes.get(), &none));
    SpawnActions::Check(::posix_spawnattr_setsigdefault(attributes.get(), &all));
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT; // together with the inherited standard descriptors above
#endif
    if (start.ownSession) {
#if defined(POSIX_SPAWN_SETSID)
        flags |= POSIX_SPAWN_SETSID;
#else
        flags |= POSIX_SPAWN_SETPGROUP; // process group 0: a group of its own
#endif
    }
    SpawnActions::Check(::posix_spawnattr_setflags(attributes.get(), flags));
}

std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> vector;
    vector.reserve(arguments.size() + 2);
    // posix_spawn takes char* const[] for historical reasons; it does not write to them.
    vector.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        vector.push_back(const_cast<char*>(argument.c_str()));
    }
    vector.push_back(nullptr);
    return vector;
}

bool HoldsNul(const ProcessStart& start) {
    const auto holdsNul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    return holdsNul(start.program.native()) ||
           std::any_of(start.arguments.begin(), start.arguments.end(), holdsNul);
}

} // namespace

namespace {

std::shared_ptr<ChildState> SpawnChild(const ProcessStart& start, const Redirection& redirection) {
    const std::string program = start.program.string();
    if (HoldsNul(start)) {
        ThrowStartError(EINVAL, program);
    }
    // Everything that may fail for want of memory or threads happens before the start, so a started
    // child always reaches the reaper.
    Reaper& reaper = Reaper::Instance();
    auto child = std::make_shared<ChildState>(program);
    try {
        SpawnActions actions;
        AddFileActions(actions, start, redirection);
        SpawnAttributes attributes;
        SetAttributes(attributes, start);
        const auto argv = ArgumentVector(program, start.arguments);
        // posix_spawnp looks a name without "/" up in PATH and uses a path as it is.
        SpawnActions::Check(::posix_spawnp(&child->pid, program.c_str(), actions.get(), attributes.get(),
                                           argv.data(), environ));
    } catch (const std::system_error& error) {
        ThrowStartError(error.code().value(), program);
    }
    child->exitSignal = OpenExitSignal(child->pid);
    reaper.Watch(child);
    return child;
}

// Reads the pipe until its writers have all closed it, the deadline has passed or the stop is requested;
// bytes beyond the limit are dropped.
std::string ReadUntilClosed(int pipe, std::chrono::steady_clock::time_point deadline, std::size_t limit,
                            const std::stop_token& stop) {
    auto [wakeRead, wakeWrite] = OpenPipe(true);
    const std::stop_callback onStop(stop, [wake = wakeWrite.get()] {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wake, &byte, 1);
    });
    std::string output;
    char buffer[4096];
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> watched{{{pipe, POLLIN, 0}, {wakeRead.get(), POLLIN, 0}}};
        const int ready = ::poll(watched.data(), watched.size(), MillisecondsUntil(deadline));
        if (ready == 0) {
            break; // the deadline
        }
        if (ready < 0 || watched[0].revents == 0) {
            if (ready < 0 && errno != EINTR) {
                break;
            }
            continue;
        }
        const ssize_t count = ::read(pipe, buffer, sizeof buffer);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (count > 0 && output.size() < limit) {
            output.append(buffer, std::min(static_cast<std::size_t>(count), limit - output.size()));
        }
    }
    return output;
}

// Ends the child and everything in its session (its process group, of the same number).
void Kill(const ChildState& child) {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
}

constexpr std::chrono::seconds kKilledChildLimit{10};

} // namespace

ChildProcess StartProcess(const ProcessStart& start) {
    return ChildProcess(SpawnChild(start, Redirection{}));
}

// Desktops here start a program file directly; a folder fails as any file that is not executable.
std::optional<ChildProcess> StartThroughShell(const ProcessStart& start) {
    return StartProcess(start);
}

ProgramAnswer AskProgram(const ProcessStart& start, std::chrono::milliseconds limit, std::size_t outputLimit,
                         std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto [outputRead, outputWrite] = OpenPipe(true);
    ProcessStart ownSession = start;
    ownSession.ownSession = true;
    ChildProcess child(SpawnChild(ownSession, Redirection{.output = outputWrite.get()}));
    outputWrite.Close(); // the child's copy is the only writer left
    ProgramAnswer answer;
    answer.output = ReadUntilClosed(outputRead.get(), deadline, outputLimit, stop);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    answer.exitCode = child.WaitFor(std::max(left, std::chrono::milliseconds{0}), stop);
    if (!answer.exitCode) {
        Kill(child.Child());
        // Collected before this returns, so nothing of it runs on; a child the kill cannot end at once
        // (stuck in the kernel) is left to the reaper.
        child.WaitFor(kKilledChildLimit);
    }
    return answer;
}

ProcessId ChildProcess::pid() const {
    return Child().pid;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit, std::stop_token stop) {
    ChildState& child = Child();
    std::unique_lock lock(child.mutex);
    if (!child.ended.wait_for(lock, stop, limit, [&child] { return child.HasEnded(); })) {
        return std::nullopt;
    }
    return child.ResultLocked();
}

int ChildProcess::Wait() {
    ChildState& child = Child();
    std::unique_lock lock(child.mutex);
    child.ended.wait(lock, [&child] { return child.HasEnded(); });
    return child.ResultLocked();
}

ProcessId CurrentProcessId() {
    return ::getpid();
}

} // namespace launcher::platform
