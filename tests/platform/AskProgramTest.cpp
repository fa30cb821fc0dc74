// A program asked for an answer: what it writes to its standard output comes back with its exit code,
// and one that does not end in time is ended, with what it started.

#include "PlatformTestSupport.h"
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
    std::string script;
    std::size_t outputLimit;
    int exitCode;
    std::string output;
};

class AskProgramAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(AskProgramAnswerTest, GivesTheStandardOutputAndTheExitCode) {
    const auto answer = AskProgram({.program = "sh", .arguments = {"-c", GetParam().script}}, kPatience,
                                   GetParam().outputLimit);

    EXPECT_EQ(answer.exitCode, GetParam().exitCode);
    EXPECT_EQ(answer.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, AskProgramAnswerTest,
    testing::Values(AnswerCase{"Version", "echo 2.0.0.0", 100, 0, "2.0.0.0\n"},
                    AnswerCase{"Failure", "echo halb; exit 3", 100, 3, "halb\n"},
                    AnswerCase{"StandardErrorIsNotRead", "echo Fehler >&2", 100, 0, ""},
                    AnswerCase{"NothingToRead", "cat", 100, 0, ""},
                    // The rest is read and dropped, so the program is not held up by a full pipe.
                    AnswerCase{"BeyondTheLimit", "head -c 1000000 /dev/zero | tr '\\0' x", 4, 0, "xxxx"}),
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
    const auto report = folder_ / "report";
    const ScopedEnvironment reportTo("PROCESS_PROBE_OUTPUT", report.string());

    const auto answer = AskProgram({.program = ProbeProgram()}, kPatience, 100);

    ASSERT_EQ(answer.exitCode, 0);
    const auto probe = AwaitProbeReport(report);
    ASSERT_TRUE(probe);
    EXPECT_THAT(probe->descriptors,
                ElementsAre(Pair(0, "/dev/null"), Pair(1, StartsWith("pipe:")), Pair(2, "/dev/null")));
}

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

TEST_F(AskProgramTest, AProgramThatCannotStartThrowsNamingIt) {
    try {
        AskProgram({.program = folder_ / "missing"}, kPatience, 100);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("kann nicht gestartet werden"));
        EXPECT_THAT(error.what(), HasSubstr((folder_ / "missing").string()));
    }
}

} // namespace
} // namespace launcher::platform
