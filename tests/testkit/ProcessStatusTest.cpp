/*
 * Tests ParseProcessStat on handmade /proc stat lines, and StatusOf on real processes. The real
 * processes are this test process, a child that prints its own stat line, and a child that has
 * already been waited for. The two child cases need a POSIX shell and /proc, so on Windows they
 * are skipped.
 */
#include "testkit/ProcessStatus.h"

#include "platform/ProcessStarter.h"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>

namespace launcher::testkit {
namespace {

using namespace std::chrono_literals;

struct StatLineCase {
    std::string name;
    std::string line;
    std::optional<ProcessStatus> status;
};

void PrintTo(const StatLineCase& statLine, std::ostream* out) {
    *out << statLine.name;
}

class ProcessStatLine : public testing::TestWithParam<StatLineCase> {};

// ASSERT_EQ stops the test when only one side holds a value, so the fields below are read only
// when both the parsed and the expected status exist.
TEST_P(ProcessStatLine, GivesStateParentAndStartTime) {
    const auto status = ParseProcessStat(GetParam().line);

    ASSERT_EQ(status.has_value(), GetParam().status.has_value());
    if (status) {
        EXPECT_EQ(status->state, GetParam().status->state);
        EXPECT_EQ(status->parent, GetParam().status->parent);
        EXPECT_EQ(status->startTime, GetParam().status->startTime);
    }
}

// Fields 5 to 21 of a line, between the parent and the start time.
const std::string kMiddleFields = "4321 4321 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0";

// In NameWithBlanksAndParentheses, parsing starts after the last ')', so "R 42" is read as state
// and parent rather than the "Z 1" inside the name. The start time 55 is the field right after the
// seventeen middle fields. In CutBeforeTheStartTime, the final read fails on the exhausted stream,
// which yields nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcessStatLine,
    testing::Values(StatLineCase{"Plain", "4321 (sleep) S 17 " + kMiddleFields + " 987654 8065024 193 0\n",
                                 ProcessStatus{'S', 17, 987654}},
                    StatLineCase{"NameWithBlanksAndParentheses",
                                 "4321 (a) Z 1 (b) c) R 42 " + kMiddleFields + " 55 8065024 193 0",
                                 ProcessStatus{'R', 42, 55}},
                    StatLineCase{"ZombieOfInit", "99 (RODazuvavi) Z 1 " + kMiddleFields + " 7",
                                 ProcessStatus{'Z', 1, 7}},
                    StatLineCase{"CutBeforeTheStartTime", "4321 (sleep) S 17 " + kMiddleFields, std::nullopt},
                    StatLineCase{"NoName", "4321 sleep S 17", std::nullopt},
                    StatLineCase{"Empty", "", std::nullopt}),
    [](const testing::TestParamInfo<StatLineCase>& info) { return info.param.name; });

// A process reading its own status is running at that moment, so its state is 'R' both from /proc
// and from the Windows branch.
TEST(ProcessStatus, ThisProcessRunsWithAStartTime) {
    const auto status = StatusOf(platform::CurrentProcessId());

    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, 'R');
    EXPECT_NE(status->startTime, 0U);
}

#ifdef _WIN32
TEST(ProcessStatus, AChildNamesThisProcessAsItsParent) {
    GTEST_SKIP() << "Windows has no /proc for a child to show its line of, and the parent is not read there";
}

TEST(ProcessStatus, ACollectedChildHasNone) {
    GTEST_SKIP() << "the child is a POSIX shell, which Windows does not have";
}
#else
// Because the shell execs cat, $$ is the shell's own id, which cat keeps. cat is running while it
// reads the line, so the state is 'R', and the parent is this test process that started it.
TEST(ProcessStatus, AChildNamesThisProcessAsItsParent) {
    // The shell becomes cat, which shows its own line while it runs.
    const auto answer =
        platform::AskProgram({.program = "sh", .arguments = {"-c", "exec cat /proc/$$/stat"}}, 60s, 4096);
    ASSERT_EQ(answer.exitCode, 0) << answer.output;

    const auto status = ParseProcessStat(answer.output);

    ASSERT_TRUE(status) << answer.output;
    EXPECT_EQ(status->parent, platform::CurrentProcessId());
    EXPECT_EQ(status->state, 'R');
}

// Wait reaps the child, so no zombie with state 'Z' is left behind and its /proc entry is gone by
// the time StatusOf looks.
TEST(ProcessStatus, ACollectedChildHasNone) {
    auto child = platform::StartProcess({.program = "sh", .arguments = {"-c", "exit 0"}});
    const auto pid = child.pid();
    ASSERT_EQ(child.Wait(), 0);

    EXPECT_FALSE(StatusOf(pid));
}
#endif

} // namespace
} // namespace launcher::testkit
