#include "process/ProcessService.h"

#include "process/ChildPrograms.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::process {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testkit::FakeWindow;
using testkit::TempFolder;

// Writes its process id to the file named by its first argument, then waits until the file named by
// its second argument exists.
constexpr const char* kWaitForRelease = "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
                                        "while [ ! -e \"$2\" ]; do sleep 0.05; done";

class ProcessServiceTest : public testing::Test {
protected:
    std::filesystem::path Script(const std::string& name, const std::string& body) const {
        const auto file = folder / name;
        WriteShellScript(file, body);
        return file;
    }
    void Release() const { std::ofstream{folder / "release"}; }
    std::vector<std::string> WaitArguments() const {
        return {(folder / "pid").string(), (folder / "release").string()};
    }
    std::int64_t AwaitPid() const {
        const auto text = AwaitFileEndingInLine(folder / "pid");
        return text ? std::stoll(*text) : 0;
    }

    TempFolder folder;
    std::shared_ptr<LogService> log = std::make_shared<LogService>(folder / "log.txt");
    FakeWindow window;
};

TEST_F(ProcessServiceTest, ArgumentsReachTheProgramOneByOneWithoutAShell) {
    const auto program = Script("record", "printf '%s\\0' \"$@\" > \"$(dirname \"$0\")/arguments\"");
    const std::vector<std::string> arguments = {
        "create-profile", "--name=Varnholm Testserver", "$HOME", "a;b", "", "'quoted'"};
    ProcessService service(log);

    EXPECT_TRUE(service.StartProcess(program, arguments, &window, true, 60s));

    EXPECT_EQ(SplitAtNul(folder.ReadFile("arguments")), arguments);
    EXPECT_EQ(window.CloseCount(), 1);
    EXPECT_TRUE(window.SentTexts().empty());
}

TEST_F(ProcessServiceTest, AbsentArgumentsStartTheProgramWithNone) {
    const auto program = Script("count", "echo $# > \"$(dirname \"$0\")/count\"");
    ProcessService service(log);

    EXPECT_TRUE(service.StartProcess(program, std::nullopt, nullptr, true, 60s));

    EXPECT_EQ(folder.ReadFile("count"), "0\n");
}

TEST_F(ProcessServiceTest, TheLogIsClosedBeforeTheStart) {
    // The program sees everything written so far, and nothing written later reaches the file.
    const auto program = Script("copy-log", "cp \"$(dirname \"$0\")/log.txt\" \"$(dirname \"$0\")/seen\"");
    log->Write("received", "vor dem Start");
    ProcessService service(log);

    ASSERT_TRUE(service.StartProcess(program, std::nullopt, &window, true, 60s));
    log->Write("received", "nach dem Start");

    EXPECT_THAT(folder.ReadFile("seen"), HasSubstr("[received] vor dem Start"));
    EXPECT_EQ(folder.ReadFile("log.txt"), folder.ReadFile("seen"));
}

TEST_F(ProcessServiceTest, TheLogIsClosedBeforeTheStartIsTried) {
    log->Write("received", "vor dem Start");
    ProcessService service(log);

    ASSERT_FALSE(service.StartProcess(folder / "missing", std::nullopt, &window, false, 0ms));
    log->Write("received", "nach dem Start");

    EXPECT_THAT(folder.ReadFile("log.txt"), HasSubstr("[received] vor dem Start"));
    EXPECT_THAT(folder.ReadFile("log.txt"), testing::Not(HasSubstr("nach dem Start")));
}

TEST_F(ProcessServiceTest, TheWindowIsClosedOnceTheWaitIsOver) {
    const auto program = Script("wait", kWaitForRelease);
    ProcessService service(log);

    auto started = std::async(std::launch::async, [&] {
        return service.StartProcess(program, WaitArguments(), &window, true, 600s);
    });
    ASSERT_NE(AwaitPid(), 0);
    EXPECT_EQ(window.CloseCount(), 0) << "closed while the program still ran";
    Release();

    EXPECT_TRUE(started.get());
    EXPECT_EQ(window.CloseCount(), 1);
}

TEST_F(ProcessServiceTest, WithoutWaitingTheWindowClosesWhileTheProgramRuns) {
    const auto program = Script("wait", kWaitForRelease);
    ProcessService service(log);

    EXPECT_TRUE(service.StartProcess(program, WaitArguments(), &window, false, 0ms));

    EXPECT_EQ(window.CloseCount(), 1);
    const auto pid = AwaitPid();
    ASSERT_NE(pid, 0);
    const auto running = StatusOfProcess(pid);
    ASSERT_TRUE(running);
    Release();
    EXPECT_TRUE(ProcessGoesAwayInTime(pid, running->startTime)) << "left as a zombie";
}

TEST_F(ProcessServiceTest, AProgramThatOutlivesTheTimeoutRunsOnAndIsCollectedLater) {
    const auto program = Script("wait", kWaitForRelease);
    ProcessService service(log);

    EXPECT_FALSE(service.StartProcess(program, WaitArguments(), &window, true, 100ms));

    EXPECT_EQ(window.CloseCount(), 1);
    const auto pid = AwaitPid();
    ASSERT_NE(pid, 0);
    const auto running = StatusOfProcess(pid);
    ASSERT_TRUE(running);
    EXPECT_NE(running->state, 'Z');
    Release();
    EXPECT_TRUE(ProcessGoesAwayInTime(pid, running->startTime)) << "left as a zombie";
}

TEST_F(ProcessServiceTest, TheStopEndsTheWaitAndTheProgramRunsOn) {
    const auto program = Script("wait", kWaitForRelease);
    std::stop_source stop;
    ProcessService service(log, stop.get_token());

    auto started = std::async(std::launch::async, [&] {
        return service.StartProcess(program, WaitArguments(), &window, true, 600s);
    });
    const auto pid = AwaitPid();
    ASSERT_NE(pid, 0);
    stop.request_stop();

    EXPECT_FALSE(started.get());
    const auto running = StatusOfProcess(pid);
    ASSERT_TRUE(running);
    EXPECT_NE(running->state, 'Z');
    Release();
    EXPECT_TRUE(ProcessGoesAwayInTime(pid, running->startTime));
}

TEST_F(ProcessServiceTest, TheExitCodeIsNotLookedAt) {
    const auto program = Script("fail", "exit 3");
    ProcessService service(log);

    EXPECT_TRUE(service.StartProcess(program, std::nullopt, &window, true, 60s));
    EXPECT_EQ(window.CloseCount(), 1);
}

TEST_F(ProcessServiceTest, AProgramThatCannotStartIsReportedOnTheWindowOnly) {
    std::filesystem::create_directories(folder / "a-folder");
    folder.WriteFile("not-executable", "#!/bin/sh\nexit 0\n");
    const std::vector<std::filesystem::path> programs = {folder / "missing", folder / "not-executable",
                                                         folder / "a-folder"};
    for (const auto& program : programs) {
        FakeWindow page;
        ProcessService withWindow(log);
        EXPECT_FALSE(withWindow.StartProcess(program, std::nullopt, &page, true, 60s)) << program;
        const auto lines = page.SentLines();
        ASSERT_EQ(lines.size(), 1u) << program;
        EXPECT_THAT(lines[0], StartsWith("Fehler beim Starten: Das Programm '" + program.string() +
                                         "' kann nicht gestartet werden"));
        EXPECT_EQ(page.CloseCount(), 0) << program;

        ProcessService withoutWindow(log);
        EXPECT_FALSE(withoutWindow.StartProcess(program, std::nullopt, nullptr, false, 0ms)) << program;
    }
}

} // namespace
} // namespace launcher::process
