/*
 * Checks StartProcess and StartThroughShell against real children. Each test sets up the probe
 * program through a ScopedProbe, starts it, and reads back the report it writes to see what
 * arrived. The ChildProcess results are checked through Wait, through WaitFor with a time limit or
 * a stop token, and through pid and Release. On POSIX systems the process state is also read, to
 * show that children which were dropped or released are collected and not left as zombies. Every
 * failed start must surface as std::system_error naming the program, and platform branches cover
 * ending a child from outside, the reaper's handling of foreign children, and Windows command-line
 * quoting.
 */
#include "platform/ProcessStarter.h"

#include "PlatformTestSupport.h"
#include "platform/PathText.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// environ is this process's environment block; the foreign shell spawned below inherits it through
// posix_spawnp.
extern char** environ;
#endif

namespace launcher::platform {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testkit::TempFolder;
using namespace testsupport;

// Arguments that a shell, a command line or an argument parser could split, join or change.
const std::vector<std::string> kTrickyArguments = {"two words",
                                                   "\"double\" and 'single' quotes",
                                                   "$HOME",
                                                   "first;echo injected",
                                                   "",
                                                   "back\\slash\\",
                                                   "trailing backslash \\",
                                                   "\\\\server\\share\\",
                                                   "tab\tinside",
                                                   "line\nbreak",
                                                   "*",
                                                   "-n",
                                                   "Ünïcödé",
                                                   "`id`",
                                                   "a|b>c",
                                                   "%PATH%",
                                                   "^&"};

// Each test gets a fresh TempFolder for its probe reports and release files.
class ProcessStarterTest : public testing::Test {
protected:
    // Opening and closing an ofstream creates the file empty, and its existence is what lets a
    // probe started by StartWaiting end.
    void Release(const std::filesystem::path& file) const { std::ofstream{file}; }

    // The probe, waiting until the file named release exists.
    ChildProcess StartWaiting(const std::filesystem::path& release) const {
        // The report goes to "<release name>-report" in the temp folder, so a caller can await
        // that file to know the probe is up; the probe object's scope ends as soon as the start
        // returns.
        const ScopedProbe probe(
            {.report = folder_ / (release.filename().string() + "-report"), .waitFor = release});
        return StartProcess({.program = ProbeProgram()});
    }

    TempFolder folder_;
};

// The copy is named without a folder, so the start must search PATH. Matching the reported list
// against kTrickyArguments shows that no argument was split, joined, expanded or dropped, the
// empty one included.
TEST_F(ProcessStarterTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
    // Found through PATH, as a name without a folder.
    std::filesystem::copy_file(ProbeProgram(), folder_ / ProbeFileName("write-arguments"));
    // Held in a named variable for the whole test, so that the search path beginning with the temp
    // folder stays in effect during the start.
    const auto path = PathStartingWith(folder_.Path());
    const ScopedProbe probe({.report = folder_ / "arguments"});

    auto child = StartProcess({.program = "write-arguments", .arguments = kTrickyArguments});

    ASSERT_EQ(child.Wait(), 0);
    const auto report = AwaitProbeReport(folder_ / "arguments");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments, kTrickyArguments);
}

TEST_F(ProcessStarterTest, ExitCodesComeBack) {
    // 255 is the largest code a POSIX exit status carries; each round writes its own report file,
    // so an earlier round cannot satisfy a later check.
    for (const int exitCode : {0, 3, 255}) {
        const ScopedProbe probe(
            {.report = folder_ / ("exit-" + std::to_string(exitCode)), .exitCode = exitCode});
        auto child = StartProcess({.program = ProbeProgram()});
        EXPECT_EQ(child.WaitFor(kPatience), exitCode);
        // A second query after the child was collected must give the same code again.
        EXPECT_EQ(child.Wait(), exitCode) << exitCode << ": asked again";
    }
}

#ifdef _WIN32
// A program ended from outside ends with the code that the one who ended it gave.
TEST_F(ProcessStarterTest, TheCodeOfAnEndFromOutsideComesBack) {
    // TerminateProcess sets the exit code directly, so the given code is what WaitFor must return;
    // the release file is never created, so only the termination ends the probe.
    for (const UINT exitCode : {1u, 77u}) {
        auto child = StartWaiting(folder_ / ("release-" + std::to_string(exitCode)));
        // Only PROCESS_TERMINATE access is requested, and the handle is closed right after the
        // call so the test holds no extra reference to the process.
        const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.pid()));
        ASSERT_NE(process, nullptr);
        EXPECT_TRUE(TerminateProcess(process, exitCode));
        CloseHandle(process);
        EXPECT_EQ(child.WaitFor(kPatience), static_cast<int>(exitCode));
    }
}
#else
TEST_F(ProcessStarterTest, TheCodeOfAnEndBySignalComesBack) {
    // One signal a process may catch and one it cannot; neither release file is ever created, so
    // only the signal ends the probe.
    for (const int signal : {SIGTERM, SIGKILL}) {
        auto child = StartWaiting(folder_ / ("release-" + std::to_string(signal)));
        // Waiting for the report first means the probe is already running and waiting when the
        // signal arrives.
        ASSERT_TRUE(AwaitProbeReport(folder_ / ("release-" + std::to_string(signal) + "-report")));
        ASSERT_EQ(::kill(static_cast<pid_t>(child.pid()), signal), 0);
        // The result follows the shell convention of 128 plus the signal number: SIGTERM (15)
        // gives 143 and SIGKILL (9) gives 137.
        EXPECT_EQ(child.WaitFor(kPatience), 128 + signal) << signal;
        EXPECT_EQ(child.Wait(), 128 + signal) << signal << ": asked again";
    }
}
#endif

TEST_F(ProcessStarterTest, WorkingDirectoryIsTheGivenOneOrTheLaunchers) {
    std::filesystem::create_directory(folder_ / "work");
    // Starts the probe with or without a working directory and returns the canonical folder it
    // reported; if no report came, the empty path fails the comparison.
    const auto folderOf = [this](std::optional<std::filesystem::path> workingDirectory, const char* output) {
        const ScopedProbe probe({.report = folder_ / output});
        auto child =
            StartProcess({.program = ProbeProgram(), .workingDirectory = std::move(workingDirectory)});
        EXPECT_EQ(child.Wait(), 0);
        const auto report = AwaitProbeReport(folder_ / output);
        // canonical resolves links, such as a temp folder reached through a symbolic link, so both
        // sides compare as the same path.
        return report ? std::filesystem::canonical(report->workingDirectory) : std::filesystem::path();
    };

    EXPECT_EQ(folderOf(folder_ / "work", "given"), std::filesystem::canonical(folder_ / "work"));
    // With no folder given, the child must run in this test process's current directory.
    EXPECT_EQ(folderOf(std::nullopt, "inherited"),
              std::filesystem::canonical(std::filesystem::current_path()));
}

// Every case must throw std::system_error whose text holds the fixed phrase and the program as
// given. The last two cases name a program that could start, so there the failure comes from the
// missing working directory or the embedded NUL, yet the message must still name the program.
TEST_F(ProcessStarterTest, ProgramThatCannotStartThrowsNamingIt) {
    // Text where a program is expected: no execute bit on POSIX systems, no program image on Windows.
    const auto notAProgram = folder_ / ProbeFileName("not-a-program");
    folder_.WriteFile(ProbeFileName("not-a-program"), "kein Programm\n");
    // Read permission for the owner only removes every execute bit, which is what makes the text
    // file unstartable on POSIX.
    std::filesystem::permissions(notAProgram, std::filesystem::perms::owner_read);
    std::filesystem::create_directory(folder_ / ProbeFileName("a-folder"));
    struct Case {
        const char* name;
        ProcessStart start;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"name not in PATH", {.program = "launcher-test-no-such-program"}, "launcher-test-no-such-program"},
        {"missing path", {.program = folder_ / "missing"}, Utf8FromPath(folder_ / "missing")},
        {"not a program", {.program = notAProgram}, Utf8FromPath(notAProgram)},
        {"a folder",
         {.program = folder_ / ProbeFileName("a-folder")},
         Utf8FromPath(folder_ / ProbeFileName("a-folder"))},
        {"missing working directory",
         {.program = ProbeProgram(), .workingDirectory = folder_ / "missing"},
         Utf8FromPath(ProbeProgram())},
        {"NUL inside an argument",
         {.program = ProbeProgram(), .arguments = {std::string("-c\0exit 0", 9)}},
         Utf8FromPath(ProbeProgram())},
    };
    // An exception other than std::system_error escapes the loop and fails the test.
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

// Both ways of letting go, dropping the ChildProcess at the end of its scope and calling Release,
// must leave the probe running. Once the release file appears, the ended child must be collected
// and not stay a zombie.
TEST_F(ProcessStarterTest, LimitedWaitLeavesTheChildRunningAndItIsCollectedAfterItEnds) {
    enum class LetGo { Drop, Release };
    for (const auto letGo : {LetGo::Drop, LetGo::Release}) {
        // The enum's value, 0 or 1, keeps the release files of the two rounds apart.
        const auto release = folder_ / ("release-" + std::to_string(static_cast<int>(letGo)));
        ProcessId pid = 0;
        {
            auto child = StartWaiting(release);
            pid = child.pid();
            // The probe waits for a file that does not exist yet, so a 50 ms wait must end with no
            // code.
            EXPECT_EQ(child.WaitFor(50ms), std::nullopt);
            if (letGo == LetGo::Release) {
                child.Release();
            }
        }
        const auto running = StatusOf(pid);
        ASSERT_TRUE(running) << "ended before it was let go";
        // 'Z' is the zombie state, which would mean the child had already ended uncollected.
        EXPECT_NE(running->state, 'Z');

        Release(release);
        // The start time read while the probe ran is passed along with the pid.
        EXPECT_TRUE(DisappearsInTime(pid, running->startTime)) << "left as a zombie";
    }
}

// The stop is requested from another thread. Whether it arrives before or during WaitFor, the
// hour-long wait must return with no code, and the probe must still be there to end with 0 once
// released.
TEST_F(ProcessStarterTest, StopEndsTheWaitAndTheChildRunsOn) {
    const auto release = folder_ / "release";
    auto child = StartWaiting(release);
    std::stop_source stop;
    // The jthread joins when the test ends, so the captured stop_source outlives it.
    std::jthread stopper([&stop] { stop.request_stop(); });

    EXPECT_EQ(child.WaitFor(std::chrono::hours(1), stop.get_token()), std::nullopt);

    Release(release);
    EXPECT_EQ(child.WaitFor(kPatience), 0);
}

#ifdef _WIN32
TEST_F(ProcessStarterTest, ReaperLeavesChildrenStartedElsewhereToTheirOwner) {
    GTEST_SKIP() << "Windows keeps no ended children to collect: a process object goes with its last handle, "
                    "so there is no reaper that could take another owner's child";
}
#else
// Spawns a shell outside the starter and leaves it unwaited, then has the starter collect a
// dropped child of its own. The later waitpid must still find the foreign shell with status 7; it
// could not if the collecting had taken any ended child of this process.
TEST_F(ProcessStarterTest, ReaperLeavesChildrenStartedElsewhereToTheirOwner) {
    // A child of this process that the starter knows nothing about, left unwaited for a while.
    const std::string shell = "sh";
    const std::string option = "-c";
    const std::string script = "exit 7";
    // posix_spawnp takes char* const arguments that it only reads, and the array must end with
    // nullptr.
    char* const argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(option.c_str()),
                          const_cast<char*>(script.c_str()), nullptr};
    pid_t foreign = 0;
    ASSERT_EQ(::posix_spawnp(&foreign, "sh", nullptr, nullptr, argv, environ), 0);
    // /proc/<pid> exists once the child does, so this check needs a /proc file system.
    ASSERT_TRUE(AppearsInTime("/proc/" + std::to_string(foreign)));
    const auto foreignEnded = [foreign] {
        const auto status = StatusOf(foreign);
        return !status || status->state == 'Z';
    };
    // Polls every 20 ms, for at most kPatience, until the shell has ended and sits as a zombie or
    // is gone; the test goes on either way.
    for (auto waited = 0ms; !foreignEnded() && waited < kPatience; waited += 20ms) {
        std::this_thread::sleep_for(20ms);
    }

    // The reaper collects a dropped child of its own in the meantime.
    auto dropped = StartProcess({.program = "true"});
    const auto pid = dropped.pid();
    // The status is read before Release; if the short-lived "true" has already vanished, there is
    // no start time and the check below is skipped.
    const auto status = StatusOf(pid);
    dropped.Release();
    if (status) {
        EXPECT_TRUE(DisappearsInTime(pid, status->startTime));
    }

    int foreignStatus = 0;
    // waitpid on this pid returns it only while the ended child is still uncollected.
    ASSERT_EQ(::waitpid(foreign, &foreignStatus, 0), foreign) << "the reaper took another owner's child";
    EXPECT_TRUE(WIFEXITED(foreignStatus));
    EXPECT_EQ(WEXITSTATUS(foreignStatus), 7);
}
#endif

TEST_F(ProcessStarterTest, OnlyTheStandardStreamsReachTheChild) {
    // The probe reports which handles it sees, and that must match what a child gets when it
    // inherits nothing but the standard streams, despite the handle CarelessHandle holds in this
    // process.
    const CarelessHandle careless(folder_.Path());
    const ScopedProbe probe({.report = folder_ / "report"});

    auto child = StartProcess({.program = ProbeProgram()});

    ASSERT_EQ(child.Wait(), 0);
    const auto report = AwaitProbeReport(folder_ / "report");
    ASSERT_TRUE(report);
    EXPECT_EQ(careless.SeenBy(*report), careless.ExpectedInAChildThatInheritedNothing());
}

// The start through the shell, as the game and a new launcher are started: the program in a folder with
// a blank and letters beyond ASCII, each argument one argument however it looks, and on Windows the
// exact command line the platform's quoting makes.
class StartThroughShellTest : public ProcessStarterTest {
protected:
    // Copies the probe under its launcher file name into a folder with a blank and a non-ASCII
    // letter; overwrite_existing lets a second call replace the copy instead of throwing.
    std::filesystem::path Game() const {
        const auto folder = folder_.Path() / PathFromUtf8("Spiele Ärger");
        std::filesystem::create_directories(folder);
        const auto game = folder / ProbeFileName("ClassicUOLauncher");
        std::filesystem::copy_file(ProbeProgram(), game, std::filesystem::copy_options::overwrite_existing);
        return game;
    }
};

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    // What follows the quoted program and a blank on Windows' command line.
    std::string quoted;
};

// Each case runs through StartThroughShell. The probe must receive exactly the arguments. On
// Windows the raw command line must also be the quoted program followed by a blank and the
// expected text, or the quoted program alone when there are no arguments.
TEST_F(StartThroughShellTest, EachArgumentArrivesAsOneAndTheCommandLineIsQuotedByThePlatformsRules) {
    const std::vector<CommandLineCase> cases = {
        {"plain", {"create-profile", "--set-default"}, "create-profile --set-default"},
        {"blank", {"--name=Varnholm Testserver"}, "\"--name=Varnholm Testserver\""},
        {"tab", {"a\tb"}, "\"a\tb\""},
        {"empty", {"play", ""}, "play \"\""},
        {"quotes", {"say \"hi\"", "\"", "x\"y"}, "\"say \\\"hi\\\"\" \"\\\"\" \"x\\\"y\""},
        {"backslashes without quotes stay", {"C:\\Spiele\\UO\\", "a\\\\b"}, "C:\\Spiele\\UO\\ a\\\\b"},
        {"trailing backslash in quotes doubled",
         {"--uo-path=C:\\Spiele Ärger\\"},
         "\"--uo-path=C:\\Spiele Ärger\\\\\""},
        {"backslashes before a quote doubled", {"a\\\"b"}, "\"a\\\\\\\"b\""},
        {"letters beyond ASCII",
         {"--name=Jörg", "--uo-path=C:\\Spiele Ärger"},
         "--name=Jörg \"--uo-path=C:\\Spiele Ärger\""},
        {"none", {}, ""},
    };
    const auto game = Game();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& testCase = cases[index];
        const auto reportFile = folder_ / ("report-" + std::to_string(index));
        const ScopedProbe probe({.report = reportFile});

        auto child = StartThroughShell({.program = game, .arguments = testCase.arguments});

        // StartThroughShell may return no child; for a program file it must return one.
        ASSERT_TRUE(child) << testCase.name << ": the shell handed a program file's start on";
        EXPECT_EQ(child->WaitFor(kPatience), 0) << testCase.name;
        const auto report = AwaitProbeReport(reportFile);
        ASSERT_TRUE(report) << testCase.name << ": the stand-in did not run";
        EXPECT_EQ(report->arguments, testCase.arguments) << testCase.name;
#ifdef _WIN32
        const std::string program = "\"" + Utf8FromPath(game) + "\"";
        EXPECT_EQ(report->commandLine, testCase.quoted.empty() ? program : program + " " + testCase.quoted)
            << testCase.name;
#else
        // A POSIX program receives an argument vector rather than one command line, so the probe
        // reports none.
        EXPECT_EQ(report->commandLine, std::nullopt) << "a POSIX program gets no command line";
#endif
    }
}

// The same hard arguments as the direct start, here through the shell start and a program path
// with a blank and a non-ASCII letter.
TEST_F(StartThroughShellTest, TrickyArgumentsArriveUnchanged) {
    const ScopedProbe probe({.report = folder_ / "report"});

    auto child = StartThroughShell({.program = Game(), .arguments = kTrickyArguments});

    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitFor(kPatience), 0);
    const auto report = AwaitProbeReport(folder_ / "report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments, kTrickyArguments);
}

// The missing file, the folder and the argument with an embedded NUL must each throw naming the
// program. The report file never appearing shows the probe ran for none of them.
TEST_F(StartThroughShellTest, WhatCannotBeStartedThrowsNamingItAndAFolderIsNotOpened) {
    std::filesystem::create_directories(folder_ / ProbeFileName("Ordner"));
    const ScopedProbe probe({.report = folder_ / "report"});
    const std::vector<ProcessStart> starts = {
        {.program = folder_ / ProbeFileName("missing")},
        {.program = folder_ / ProbeFileName("Ordner")},
        {.program = Game(), .arguments = {std::string("a\0b", 3)}},
    };
    for (const auto& start : starts) {
        try {
            StartThroughShell(start);
            ADD_FAILURE() << Utf8FromPath(start.program) << ": started";
        } catch (const std::system_error& error) {
            EXPECT_THAT(error.what(), HasSubstr("kann nicht gestartet werden"));
            EXPECT_THAT(error.what(), HasSubstr(Utf8FromPath(start.program)));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "report")) << "the stand-in ran";
}

// The same inheritance check as for StartProcess, for the start through the shell.
TEST_F(StartThroughShellTest, OnlyTheStandardStreamsReachTheChild) {
    const CarelessHandle careless(folder_.Path());
    const ScopedProbe probe({.report = folder_ / "report"});

    auto child = StartThroughShell({.program = Game()});

    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitFor(kPatience), 0);
    const auto report = AwaitProbeReport(folder_ / "report");
    ASSERT_TRUE(report);
    EXPECT_EQ(careless.SeenBy(*report), careless.ExpectedInAChildThatInheritedNothing());
}

} // namespace
} // namespace launcher::platform
