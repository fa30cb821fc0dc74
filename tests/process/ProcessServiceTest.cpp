/*
 * Checks ProcessService::StartProcess with the probe copied into a folder named with a blank and a
 * non-ASCII letter. Each call passes a program, optional arguments, an optional window, whether to
 * wait, and a timeout; the tests then read the probe's report, the FakeWindow's closes and sent
 * lines, and log.txt. The rules under test: arguments pass one by one, and the log is closed
 * before any start is tried. The window closes once the start or the wait is over. A timeout or a
 * stop returns false but leaves the program running to be collected later. The exit code is
 * ignored, and a failed start sends exactly one error line and keeps the window open.
 */
#include "process/ProcessService.h"

#include "platform/PathText.h"
#include "platform/PlatformTestSupport.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::process {
namespace {

using namespace std::chrono_literals;
using namespace platform::testsupport;
using platform::PathFromUtf8;
using platform::Utf8FromPath;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::FakeWindow;
using testkit::TempFolder;

// The stand-in program (the probe) in a folder whose name has a blank and a letter beyond ASCII, as a
// player's game folder may; it reports its arguments and process id to "report".
class ProcessServiceTest : public testing::Test {
protected:
    // Every test gets the game folder created and the probe copied into it.
    ProcessServiceTest() {
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(ProbeProgram(), program);
    }

    // Creates the file that a probe started with Waiting() waits for before it ends.
    void Release() const { std::ofstream{folder / "release"}; }
    ProbeSettings Waiting() const { return {.report = folder / "report", .waitFor = folder / "release"}; }
    // Returns 0 when no report arrived in time, so callers assert a non-zero pid.
    platform::ProcessId AwaitPid() const {
        const auto report = AwaitProbeReport(folder / "report");
        return report ? report->pid : 0;
    }

    TempFolder folder;
    // Built from folder, so folder must stay declared before program to be initialized first.
    const std::filesystem::path program =
        folder.Path() / PathFromUtf8("Spiele Ärger") / ProbeFileName("ClassicUOLauncher");
    // Shared with each service under test and also written to directly, so tests can check what
    // reached log.txt before and after a start.
    std::shared_ptr<LogService> log = std::make_shared<LogService>(folder / "log.txt");
    FakeWindow window;
};

TEST_F(ProcessServiceTest, ArgumentsReachTheProgramOneByOneWithoutAShell) {
    const std::vector<std::string> arguments = {"create-profile",
                                                "--name=Varnholm Testserver",
                                                "--uo-path=C:\\Spiele Ärger\\",
                                                "$HOME",
                                                "a;b",
                                                "",
                                                "'quoted'",
                                                "\"double\"",
                                                "--name=Jörg"};
    const ScopedProbe probe({.report = folder / "report"});
    ProcessService service(log);

    // With waiting on and 60 s, the call returns true after the probe ends; the window is closed
    // once and receives no text.
    EXPECT_TRUE(service.StartProcess(program, arguments, &window, true, 60s));

    const auto report = AwaitProbeReport(folder / "report");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->arguments, arguments);
    EXPECT_EQ(window.CloseCount(), 1);
    EXPECT_TRUE(window.SentTexts().empty());
}

TEST_F(ProcessServiceTest, AbsentArgumentsStartTheProgramWithNone) {
    const ScopedProbe probe({.report = folder / "report"});
    ProcessService service(log);

    // A null window is accepted.
    EXPECT_TRUE(service.StartProcess(program, std::nullopt, nullptr, true, 60s));

    const auto report = AwaitProbeReport(folder / "report");
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->arguments.empty());
}

TEST_F(ProcessServiceTest, TheLogIsClosedBeforeTheStart) {
    // The program sees everything written so far, and nothing written later reaches the file.
    const ScopedProbe probe({.report = folder / "report", .copy = folder / "log.txt"});
    log->Write("received", "vor dem Start");
    ProcessService service(log);

    ASSERT_TRUE(service.StartProcess(program, std::nullopt, &window, true, 60s));
    log->Write("received", "nach dem Start");

    ASSERT_TRUE(AwaitProbeReport(folder / "report"));
    EXPECT_THAT(folder.ReadFile("report.copy"), HasSubstr("[received] vor dem Start"));
    // The log equal to the probe's copy shows that the write after the start never reached the
    // file.
    EXPECT_EQ(folder.ReadFile("log.txt"), folder.ReadFile("report.copy"));
}

TEST_F(ProcessServiceTest, TheLogIsClosedBeforeTheStartIsTried) {
    log->Write("received", "vor dem Start");
    ProcessService service(log);

    // The start of a missing program fails, yet the log must already be closed when it is tried.
    ASSERT_FALSE(service.StartProcess(folder / "missing", std::nullopt, &window, false, 0ms));
    log->Write("received", "nach dem Start");

    EXPECT_THAT(folder.ReadFile("log.txt"), HasSubstr("[received] vor dem Start"));
    EXPECT_THAT(folder.ReadFile("log.txt"), testing::Not(HasSubstr("nach dem Start")));
}

TEST_F(ProcessServiceTest, TheWindowIsClosedOnceTheWaitIsOver) {
    const ScopedProbe probe(Waiting());
    ProcessService service(log);

    // Runs on another thread because StartProcess blocks while waiting; the pid from the report
    // shows the probe is running before the close count is checked.
    auto started = std::async(std::launch::async,
                              [&] { return service.StartProcess(program, {}, &window, true, 600s); });
    ASSERT_NE(AwaitPid(), 0);
    EXPECT_EQ(window.CloseCount(), 0) << "closed while the program still ran";
    Release();

    EXPECT_TRUE(started.get());
    EXPECT_EQ(window.CloseCount(), 1);
}

TEST_F(ProcessServiceTest, WithoutWaitingTheWindowClosesWhileTheProgramRuns) {
    const ScopedProbe probe(Waiting());
    ProcessService service(log);

    // Without waiting, the call returns right after the start and closes the window while the
    // probe still waits for its release file.
    EXPECT_TRUE(service.StartProcess(program, {}, &window, false, 0ms));

    EXPECT_EQ(window.CloseCount(), 1);
    const auto pid = AwaitPid();
    ASSERT_NE(pid, 0);
    const auto running = StatusOf(pid);
    ASSERT_TRUE(running);
    Release();
    EXPECT_TRUE(DisappearsInTime(pid, running->startTime)) << "left as a zombie";
}

TEST_F(ProcessServiceTest, AProgramThatOutlivesTheTimeoutRunsOnAndIsCollectedLater) {
    const ScopedProbe probe(Waiting());
    ProcessService service(log);

    // The 100 ms timeout runs out while the probe waits, so the call returns false but still
    // closes the window.
    EXPECT_FALSE(service.StartProcess(program, {}, &window, true, 100ms));

    EXPECT_EQ(window.CloseCount(), 1);
    const auto pid = AwaitPid();
    ASSERT_NE(pid, 0);
    const auto running = StatusOf(pid);
    ASSERT_TRUE(running);
    EXPECT_NE(running->state, 'Z');
    Release();
    EXPECT_TRUE(DisappearsInTime(pid, running->startTime)) << "left as a zombie";
}

TEST_F(ProcessServiceTest, TheStopEndsTheWaitAndTheProgramRunsOn) {
    const ScopedProbe probe(Waiting());
    std::stop_source stop;
    // The token given at construction is what ends a 600 s wait early; the call returns false and
    // the program keeps running.
    ProcessService service(log, stop.get_token());

    auto started = std::async(std::launch::async,
                              [&] { return service.StartProcess(program, {}, &window, true, 600s); });
    const auto pid = AwaitPid();
    ASSERT_NE(pid, 0);
    stop.request_stop();

    EXPECT_FALSE(started.get());
    const auto running = StatusOf(pid);
    ASSERT_TRUE(running);
    EXPECT_NE(running->state, 'Z');
    Release();
    EXPECT_TRUE(DisappearsInTime(pid, running->startTime));
}

TEST_F(ProcessServiceTest, TheExitCodeIsNotLookedAt) {
    // An exit code of 3 still counts as success.
    const ScopedProbe probe({.report = folder / "report", .exitCode = 3});
    ProcessService service(log);

    EXPECT_TRUE(service.StartProcess(program, std::nullopt, &window, true, 60s));
    EXPECT_EQ(window.CloseCount(), 1);
}

TEST_F(ProcessServiceTest, AProgramThatCannotStartIsReportedOnTheWindowOnly) {
    // Text where a program is expected: no execute bit on POSIX systems, no program image on Windows;
    // and a folder, which the shell on Windows would otherwise open in Explorer.
    std::filesystem::create_directories(folder / ProbeFileName("a-folder"));
    const auto notAProgram = folder / ProbeFileName("not-executable");
    // A file created by an ofstream gets no execute bit.
    std::ofstream(notAProgram) << "kein Programm\n";
    const std::vector<std::filesystem::path> programs = {folder / ProbeFileName("missing"), notAProgram,
                                                         folder / ProbeFileName("a-folder")};
    // Each program is tried with a fresh window: exactly one line is sent, starting with the
    // German error text and the program's UTF-8 path, and the window stays open. Without a window
    // the call must still return false.
    for (const auto& program : programs) {
        FakeWindow page;
        ProcessService withWindow(log);
        EXPECT_FALSE(withWindow.StartProcess(program, std::nullopt, &page, true, 60s)) << program;
        const auto lines = page.SentLines();
        ASSERT_EQ(lines.size(), 1u) << program;
        EXPECT_THAT(lines[0], StartsWith("Fehler beim Starten: Das Programm '" + Utf8FromPath(program) +
                                         "' kann nicht gestartet werden"));
        EXPECT_EQ(page.CloseCount(), 0) << program;

        ProcessService withoutWindow(log);
        EXPECT_FALSE(withoutWindow.StartProcess(program, std::nullopt, nullptr, false, 0ms)) << program;
    }
}

} // namespace
} // namespace launcher::process
