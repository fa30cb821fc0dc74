/*
 * Runs the repository's scripts/check-layering bash script on small planted source trees, and once
 * on the repository itself, then checks its exit code and standard output. Each parameter case
 * writes a top-level CMakeLists.txt that sets the subsystem order, or leaves it out. It then
 * writes a baseline where "high" uses "low" through quoted and angle-bracket includes and a link,
 * and finally plants or overwrites one file. The expected report is either empty or must contain
 * one finding in the form "path:line:text". Both tests skip on Windows.
 */
#include "platform/PathText.h"
#include "platform/ProcessStarter.h"
#include "testkit/TempFolder.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace launcher {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;

// SOURCE_TREE is a macro the build must define; both the script and the repository check are found
// through it.
const std::filesystem::path kSourceTree = SOURCE_TREE;

// The result of one script run; exitCode stays -1 when the process gave no exit code.
struct CheckRun {
    int exitCode = -1;
    std::string report;
};

// scripts/check-layering on the tree; its findings are on standard output.
CheckRun CheckLayering(const std::filesystem::path& tree) {
    // The script always comes from kSourceTree, while the folder it checks is the argument, so
    // planted trees are checked by the repository's own script; the run may take at most two
    // minutes.
    const auto answer = platform::AskProgram(
        {.program = "bash",
         .arguments = {platform::Utf8FromPath(kSourceTree / "scripts" / "check-layering"),
                       platform::Utf8FromPath(tree)}},
        2min, 1 << 20);
    // A missing exit code becomes -1, which matches none of the expected codes 0, 1 or 2, so a run
    // that did not end normally fails the case.
    return {answer.exitCode.value_or(-1), answer.output};
}

// A tree of two folders, "low" below "high" unless the order says otherwise, whose only uses go from
// high to low; the case then plants one file.
struct LayeringCase {
    // Used both as the printed case name and as the gtest name, so it must be a valid test-name
    // identifier.
    std::string name;
    // Text placed between "set(RODAZUVAVI_SUBSYSTEMS " and ")"; empty means no such line is
    // written at all.
    std::string order;
    // Relative path written after the baseline, so it replaces a baseline file when the paths
    // match, e.g. src/low/Low.cpp.
    std::string file;
    std::string content;
    // 0 for no finding, 1 for a finding and 2 for a tree without the list, as the cases below
    // expect.
    int exitCode = 0;
    // What the report names; empty when it must report nothing.
    std::string reported;
};

// Lets gtest print a failing parameter by its name instead of dumping every field.
void PrintTo(const LayeringCase& layering, std::ostream* out) {
    *out << layering.name;
}

void PlantTree(const testkit::TempFolder& tree, const LayeringCase& layering) {
    if (!layering.order.empty()) {
        // The foreach line follows the list, so the script sees the variable used as in a real
        // top-level file.
        tree.WriteFile("CMakeLists.txt", "project(Layers)\nset(RODAZUVAVI_SUBSYSTEMS " + layering.order +
                                             ")\nforeach(subsystem IN LISTS RODAZUVAVI_SUBSYSTEMS)\n");
    } else {
        tree.WriteFile("CMakeLists.txt", "project(Layers)\n");
    }
    tree.WriteFile("src/low/CMakeLists.txt", "add_library(launcher_low STATIC Low.cpp)\n");
    tree.WriteFile("src/low/Low.h", "#pragma once\n#include <string>\n");
    tree.WriteFile("src/low/Low.cpp", "#include \"low/Low.h\"\n");
    tree.WriteFile("src/high/CMakeLists.txt", "add_library(launcher_high STATIC High.cpp)\n"
                                              "target_link_libraries(launcher_high PUBLIC launcher_low)\n");
    tree.WriteFile("src/high/High.h", "#pragma once\n#include \"low/Low.h\"\n");
    tree.WriteFile("src/high/High.cpp", "#include \"high/High.h\"\n#include <low/Low.h>\n");
    // Written last on purpose: when file equals a baseline path the baseline content is discarded.
    tree.WriteFile(layering.file, layering.content);
}

// Why the check cannot run here; empty where it can.
std::string WhyTheCheckCannotRun() {
#ifdef _WIN32
    return "the layering check is a bash script of the build machine, not run under Windows";
#else
    return "";
#endif
}

// Gives every parameter case the Windows skip before the tree is planted.
class CheckLayeringTest : public testing::TestWithParam<LayeringCase> {
protected:
    void SetUp() override {
        if (const auto reason = WhyTheCheckCannotRun(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
    }
};

TEST_P(CheckLayeringTest, ReportsEveryUseOfAFolderListedLater) {
    const auto& layering = GetParam();
    const testkit::TempFolder tree;
    PlantTree(tree, layering);

    const auto run = CheckLayering(tree.Path());

    EXPECT_EQ(run.exitCode, layering.exitCode) << run.report;
    // An empty expectation means nothing at all on standard output, also for NoList, whose exit
    // code is 2.
    if (layering.reported.empty()) {
        EXPECT_THAT(run.report, IsEmpty());
    } else {
        EXPECT_THAT(run.report, HasSubstr(layering.reported));
    }
}

INSTANTIATE_TEST_SUITE_P(
    PlantedTrees, CheckLayeringTest,
    testing::Values(
        LayeringCase{"UsesOnlyOfFoldersListedBefore", "low high", "src/high/More.cpp",
                     "#include \"high/High.h\"\n#include \"../low/Low.h\"\n", 0, ""},
        LayeringCase{"IncludeOfALaterFolder", "low high", "src/low/Low.cpp",
                     "#include \"low/Low.h\"\n#include \"high/High.h\"\n", 1,
                     "src/low/Low.cpp:2:#include \"high/High.h\""},
        LayeringCase{"IncludeInAngleBracketsAndBlanks", "low high", "src/low/Low.h",
                     "#pragma once\n  #  include <high/High.h>\n", 1,
                     "src/low/Low.h:2:  #  include <high/High.h>"},
        LayeringCase{"IncludeThroughTheParentFolder", "low high", "src/low/Low.cpp",
                     "#include \"../high/High.h\"\n", 1, "src/low/Low.cpp:1:#include \"../high/High.h\""},
        LayeringCase{"OtherLibrariesWithSimilarNames", "low high", "src/low/Low.cpp",
                     "#include <highway/road.h>\n#include \"high.h\"\n#include <nlohmann/json.hpp>\n", 0, ""},
        LayeringCase{"LinkToALaterFolder", "low high", "src/low/CMakeLists.txt",
                     "add_library(launcher_low STATIC Low.cpp)\n"
                     "target_link_libraries(launcher_low PUBLIC launcher_high)\n",
                     1, "src/low/CMakeLists.txt:2:target_link_libraries(launcher_low PUBLIC launcher_high)"},
        LayeringCase{"LinkToABackendOfALaterFolder", "low high", "src/low/CMakeLists.txt",
                     "add_library(launcher_low STATIC Low.cpp)\n"
                     "target_link_libraries(launcher_low\n    PRIVATE launcher_high_gtk)\n",
                     1, "src/low/CMakeLists.txt:3:    PRIVATE launcher_high_gtk"},
        LayeringCase{"TheListDecides", "high low", "src/high/More.cpp", "\n", 1,
                     "src/high/High.h:2:#include \"low/Low.h\""},
        LayeringCase{"ListOverSeveralLines", "\n    low\n    high\n", "src/low/Low.cpp",
                     "#include \"high/High.h\"\n", 1, "src/low/Low.cpp:1:#include \"high/High.h\""},
        LayeringCase{"FolderLeftOutOfTheList", "low high", "src/extra/Extra.cpp", "#include \"low/Low.h\"\n",
                     1, "src/extra: not in RODAZUVAVI_SUBSYSTEMS"},
        LayeringCase{"NoList", "", "src/high/More.cpp", "\n", 2, ""}),
    [](const testing::TestParamInfo<LayeringCase>& info) { return info.param.name; });

// Guards the real repository: its own layering must produce exit code 0 and an empty report.
TEST(CheckLayering, TheRepositoryKeepsItsOwnOrder) {
    if (const auto reason = WhyTheCheckCannotRun(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto run = CheckLayering(kSourceTree);

    EXPECT_EQ(run.exitCode, 0) << run.report;
    EXPECT_THAT(run.report, IsEmpty());
}

} // namespace
} // namespace launcher
