#include "platform/ProcessStarter.h"

#include "PlatformTestSupport.h"
#include "testkit/TempFolder.h"

#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace launcher::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testkit::TempFolder;
using namespace testsupport;

// Waits until the file named by its first argument exists, then ends with 0.
constexpr const char* kWaitForFile = "while [ ! -e \"$1\" ]; do sleep 0.05; done";

class ProcessStarterTest : public testing::Test {
protected:
    void Release(const std::filesystem::path& file) const { std::ofstream{file}; }

    std::vector<std::string> Split(const std::string& text) const {
        std::vector<std::string> parts;
        std::size_t position = 0;
        while (position < text.size()) {
            const auto end = text.find('\0', position);
            parts.push_back(text.substr(position, end - position));
            position = end + 1;
        }
        return parts;
    }

    TempFolder folder_;
};

TEST_F(ProcessStarterTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
    const std::vector<std::string> arguments = {"two words",
                                                "\"double\" and 'single' quotes",
                                                "$HOME",
                                                "first;echo injected",
                                                "",
                                                "back\\slash\\",
                                                "line\nbreak",
                                                "*",
                                                "-n",
                                                "Ünïcödé",
                                                "`id`",
                                                "a|b>c"};
    // Found through PATH, as a name without "/".
    WriteScript(folder_ / "write-arguments", "out=\"$1\"; shift; printf '%s\\0' \"$@\" > \"$out\"");
    const auto path = PathStartingWith(folder_.Path());
    std::vector<std::string> all = {(folder_ / "arguments").string()};
    all.insert(all.end(), arguments.begin(), arguments.end());

    auto child = StartProcess({.program = "write-arguments", .arguments = all});

    ASSERT_EQ(child.Wait(), 0);
    EXPECT_EQ(Split(folder_.ReadFile("arguments")), arguments);
}

TEST_F(ProcessStarterTest, ExitCodesComeBack) {
    struct Case {
        const char* script;
        int exitCode;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& testCase : cases) {
        auto child = StartProcess({.program = "sh", .arguments = {"-c", testCase.script}});
        EXPECT_EQ(child.WaitFor(kPatience), testCase.exitCode) << testCase.script;
        EXPECT_EQ(child.Wait(), testCase.exitCode) << testCase.script << ": asked again";
    }
}

TEST_F(ProcessStarterTest, WorkingDirectoryIsTheGivenOneOrTheLaunchers) {
    std::filesystem::create_directory(folder_ / "work");
    const auto printFolder = [this](std::optional<std::filesystem::path> workingDirectory,
                                    const char* output) {
        auto child = StartProcess({.program = "sh",
                                   .arguments = {"-c", "pwd -P > \"$1\"", "sh", (folder_ / output).string()},
                                   .workingDirectory = std::move(workingDirectory)});
        EXPECT_EQ(child.Wait(), 0);
        return folder_.ReadFile(output);
    };

    EXPECT_EQ(printFolder(folder_ / "work", "given"),
              std::filesystem::canonical(folder_ / "work").string() + "\n");
    EXPECT_EQ(printFolder(std::nullopt, "inherited"),
              std::filesystem::canonical(std::filesystem::current_path()).string() + "\n");
}

TEST_F(ProcessStarterTest, ProgramThatCannotStartThrowsNamingIt) {
    WriteScript(folder_ / "not-executable", "exit 0");
    std::filesystem::permissions(folder_ / "not-executable", std::filesystem::perms::owner_read);
    struct Case {
        const char* name;
        ProcessStart start;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"name not in PATH", {.program = "launcher-test-no-such-program"}, "launcher-test-no-such-program"},
        {"missing path", {.program = folder_ / "missing"}, (folder_ / "missing").string()},
        {"not executable", {.program = folder_ / "not-executable"}, (folder_ / "not-executable").string()},
        {"missing working directory",
         {.program = "sh", .arguments = {"-c", "exit 0"}, .workingDirectory = folder_ / "missing"},
         "'sh'"},
        {"NUL inside an argument", {.program = "sh", .arguments = {std::string("-c\0exit 0", 9)}}, "'sh'"},
    };
    for (const auto& testCase : cases) {
        try {
            StartProcess(testCase.start);
            ADD_FAILURE() << testCase.name << ": started";
        } catch (const std::system_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("kann nicht gestartet werden")) << testCase.name;
            EXPECT_THAT(error.what(), HasSubstr(testCase.named)) << testCase.name;
        }
    }
}

TEST_F(ProcessStarterTest, LimitedWaitLeavesTheChildRunningAndItIsCollectedAfterItEnds) {
    enum class LetGo { Drop, Release };
    for (const auto letGo : {LetGo::Drop, LetGo::Release}) {
        const auto release = folder_ / ("release-" + std::to_string(static_cast<int>(letGo)));
        ProcessId pid = 0;
        {
            auto child =
                StartProcess({.program = "sh", .arguments = {"-c", kWaitForFile, "sh", release.string()}});
            pid = child.pid();
            EXPECT_EQ(child.WaitFor(50ms), std::nullopt);
            if (letGo == LetGo::Release) {
                child.Release();
            }
        }
        const auto running = StatusOf(pid);
        ASSERT_TRUE(running) << "ended before it was let go";
        EXPECT_NE(running->state, 'Z');

        Release(release);
        EXPECT_TRUE(DisappearsInTime(pid, running->startTime)) << "left as a zombie";
    }
}

TEST_F(ProcessStarterTest, StopEndsTheWaitAndTheChildRunsOn) {
    const auto release = folder_ / "release";
    auto child = StartProcess({.program = "sh", .arguments = {"-c", kWaitForFile, "sh", release.string()}});
    std::stop_source stop;
    std::jthread stopper([&stop] { stop.request_stop(); });

    EXPECT_EQ(child.WaitFor(std::chrono::hours(1), stop.get_token()), std::nullopt);

    Release(release);
    EXPECT_EQ(child.WaitFor(kPatience), 0);
}

TEST_F(ProcessStarterTest, ReaperLeavesChildrenStartedElsewhereToTheirOwner) {
    // A child of this process that the starter knows nothing about, left unwaited for a while.
    const std::string shell = "sh";
    const std::string option = "-c";
    const std::string script = "exit 7";
    char* const argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(option.c_str()),
                          const_cast<char*>(script.c_str()), nullptr};
    pid_t foreign = 0;
    ASSERT_EQ(::posix_spawnp(&foreign, "sh", nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(AppearsInTime("/proc/" + std::to_string(foreign)));
    const auto foreignEnded = [foreign] {
        const auto status = StatusOf(foreign);
        return !status || status->state == 'Z';
    };
    for (auto waited = 0ms; !foreignEnded() && waited < kPatience; waited += 20ms) {
        std::this_thread::sleep_for(20ms);
    }

    // The reaper collects a dropped child of its own in the meantime.
    auto dropped = StartProcess({.program = "true"});
    const auto pid = dropped.pid();
    const auto status = StatusOf(pid);
    dropped.Release();
    if (status) {
        EXPECT_TRUE(DisappearsInTime(pid, status->startTime));
    }

    int foreignStatus = 0;
    ASSERT_EQ(::waitpid(foreign, &foreignStatus, 0), foreign) << "the reaper took another owner's child";
    EXPECT_TRUE(WIFEXITED(foreignStatus));
    EXPECT_EQ(WEXITSTATUS(foreignStatus), 7);
}

TEST_F(ProcessStarterTest, OnlyTheStandardStreamsReachTheChild) {
    // Opened without close-on-exec, as a careless library might: the start closes it for the child.
    int leaky[2] = {-1, -1};
    ASSERT_EQ(::pipe(leaky), 0);
    const auto output = folder_ / "report";
    const ScopedEnvironment reportTo("PROCESS_PROBE_OUTPUT", output.string());

    auto child = StartProcess({.program = ProbeProgram()});
    const int exitCode = child.Wait();
    ::close(leaky[0]);
    ::close(leaky[1]);

    ASSERT_EQ(exitCode, 0);
    const auto report = AwaitProbeReport(output);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->descriptors, OwnStandardDescriptors());
}

} // namespace
} // namespace launcher::platform
