// A program asked for an answer: what it writes to its standard output comes back with its exit code,
// and one that does not end in time is ended, with what it started.

#include "PlatformTestSupport.h"
#include "platform/PathText.h"
#include "platform/ProcessStarter.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace launcher::platform {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Pair;
using testing::StartsWith;
using namespace testsupport;

struct AnswerCase {
    std::string name;
    std::string print;
    int printCount;
    bool toStandardError;
    std::size_t outputLimit;
    int exitCode;
    std::string output;
};

class AskProgramAnswerTest : public testing::TestWithParam<AnswerCase> {
protected:
    testkit::TempFolder folder_;
};

TEST_P(AskProgramAnswerTest, GivesTheStandardOutputAndTheExitCode) {
    const auto& testCase = GetParam();
    const ScopedProbe probe({.report = folder_ / "report",
                             .exitCode = testCase.exitCode,
                             .print = testCase.print,
                             .printCount = testCase.printCount,
                             .printToStandardError = testCase.toStandardError});

    const auto answer = AskProgram({.program = ProbeProgram()}, kPatience, testCase.outputLimit);

    EXPECT_EQ(answer.exitCode, testCase.exitCode);
    EXPECT_EQ(answer.output, testCase.output);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, AskProgramAnswerTest,
    testing::Values(AnswerCase{"Version", "2.0.0.0\n", 1, false, 100, 0, "2.0.0.0\n"},
                    AnswerCase{"Failure", "halb\n", 1, false, 100, 3, "halb\n"},
                    AnswerCase{"StandardErrorIsNotRead", "Fehler\n", 1, true, 100, 0, ""},
                    AnswerCase{"NothingToRead", "", 0, false, 100, 0, ""},
                    // The rest is read and dropped, so the program is not held up by a full pipe.
                    AnswerCase{"BeyondTheLimit", "xxxxxxxxxx", 100000, false, 4, 0, "xxxx"}),
    [](const auto& info) { return info.param.name; });

class AskProgramTest : public testing::Test {
protected:
    // A script that starts a second program in the background, notes its number and waits.
    std::string WaitingScript() const {
        return "sleep 600 & echo $! > '" + (folder_ / "background").string() + "'; wait";
    }

    // Whether the process of the number in the file is gone, or ended and only waits to be collected by
    // whoever inherited it.
    bool EndsInTime(const std::filesystem::path& pidFile) const {
        ProcessId pid = 0;
        std::ifstream(pidFile) >> pid;
        for (auto waited = 0ms; waited < kPatience; waited += 20ms) {
            const auto status = StatusOf(pid);
            if (!status || status->state == 'Z') {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    testkit::TempFolder folder_;
};

TEST_F(AskProgramTest, OnlyTheOutputPipeAndTheNullDeviceReachTheProgram) {
    // Left inheritable, as a careless library might: only the three handles of the question reach the
    // program, although on Windows handles are inherited for the redirection.
    const CarelessHandle careless(folder_.Path());
    const auto report = folder_ / "report";
    const ScopedProbe probe({.report = report});

    const auto answer = AskProgram({.program = ProbeProgram()}, kPatience, 100);

    ASSERT_EQ(answer.exitCode, 0);
    const auto received = AwaitProbeReport(report);
    ASSERT_TRUE(received);
#ifdef _WIN32
    EXPECT_EQ(careless.SeenBy(*received), careless.ExpectedInAChildThatInheritedNothing());
    const std::map<int, std::string> standard(received->descriptors.begin(),
                                              received->descriptors.lower_bound(3));
    EXPECT_EQ(standard, (std::map<int, std::string>{{0, "char"}, {1, "pipe:"}, {2, "char"}}));
#else
    EXPECT_THAT(received->descriptors,
                ElementsAre(Pair(0, "/dev/null"), Pair(1, StartsWith("pipe:")), Pair(2, "/dev/null")));
#endif
}

// The program itself, on every system; what it started is ended with it on POSIX systems (below). The
// end at the limit takes the same way, and is shown with what it started below.
TEST_F(AskProgramTest, AStoppedProgramIsEnded) {
    const auto report = folder_ / "report";
    const ScopedProbe probe({.report = report, .waitFor = folder_ / "never"});
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token cancelled) {
        while (!std::filesystem::exists(report) && !cancelled.stop_requested()) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });

    const auto answer = AskProgram({.program = ProbeProgram()}, std::chrono::hours(1), 100, stop.get_token());

    EXPECT_EQ(answer.exitCode, std::nullopt);
    const auto received = AwaitProbeReport(report);
    ASSERT_TRUE(received);
    if (const auto status = StatusOf(received->pid)) {
        EXPECT_TRUE(DisappearsInTime(received->pid, status->startTime)) << "left running";
    }
}

#ifndef _WIN32
TEST_F(AskProgramTest, AProgramThatDoesNotEndInTimeIsEndedWithWhatItStarted) {
    const auto answer =
        AskProgram({.program = "sh", .arguments = {"-c", "echo frage; " + WaitingScript()}}, 500ms, 100);

    EXPECT_EQ(answer.exitCode, std::nullopt);
    EXPECT_EQ(answer.output, "frage\n");
    EXPECT_TRUE(EndsInTime(folder_ / "background"));
}

TEST_F(AskProgramTest, AStopEndsTheWaitAndTheProgram) {
    std::stop_source stop;
    std::jthread stopper([&](std::stop_token cancelled) {
        while (!std::filesystem::exists(folder_ / "background") && !cancelled.stop_requested()) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });

    const auto answer = AskProgram({.program = "sh", .arguments = {"-c", WaitingScript()}},
                                   std::chrono::hours(1), 100, stop.get_token());

    EXPECT_EQ(answer.exitCode, std::nullopt);
    EXPECT_TRUE(EndsInTime(folder_ / "background"));
}
#endif

TEST_F(AskProgramTest, AProgramThatCannotStartThrowsNamingIt) {
    try {
        AskProgram({.program = folder_ / "missing"}, kPatience, 100);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("kann nicht gestartet werden"));
        EXPECT_THAT(error.what(), HasSubstr(Utf8FromPath(folder_ / "missing")));
    }
}

} // namespace
} // namespace launcher::platform
