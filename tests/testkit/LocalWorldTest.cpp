/*
 * Checks ReadWorldEnv against world.env texts in the single-quoted form the world writes. Each
 * parameter case writes its text into a fresh temporary folder and compares the parsed map with
 * the expected one. A separate test covers a file that was never written.
 */
#include "testkit/LocalWorld.h"

#include "testkit/TempFolder.h"

#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>

namespace launcher::testkit {
namespace {

struct EnvCase {
    std::string name;
    std::string text;
    std::map<std::string, std::string> values;
};

// Lets GoogleTest print only the case's name for a failing case, instead of dumping the bytes of
// the struct.
void PrintTo(const EnvCase& env, std::ostream* out) {
    *out << env.name;
}

class WorldEnv : public testing::TestWithParam<EnvCase> {};

TEST_P(WorldEnv, GivesEachValueAsTheWorldMeantIt) {
    const TempFolder folder;
    folder.WriteFile("world.env", GetParam().text);

    // Comparing whole maps also fails on an extra key, so a skipped line that still produced an
    // entry is caught as well as a wrong value.
    EXPECT_EQ(ReadWorldEnv(folder / "world.env"), GetParam().values);
}

// The world writes each value between single quotes, a quote inside as '\'' (tools/world/world.mjs).
INSTANTIATE_TEST_SUITE_P(
    Files, WorldEnv,
    testing::Values(
        EnvCase{"Plain",
                "WORLD_CLOUD_ORIGIN='https://127.0.0.1:47451'\nWORLD_LOG='/tmp/welt/world.log'\n",
                {{"WORLD_CLOUD_ORIGIN", "https://127.0.0.1:47451"}, {"WORLD_LOG", "/tmp/welt/world.log"}}},
        EnvCase{"QuoteInside", "WORLD_ACCOUNT_PASSWORD='it'\\''s'\n", {{"WORLD_ACCOUNT_PASSWORD", "it's"}}},
        EnvCase{"QuotesInARowAndAtTheEnds", "A=''\\'''\\'''\nB=''\\''x'\\'''\n", {{"A", "''"}, {"B", "'x'"}}},
        EnvCase{"BlanksEqualsAndBackslashes",
                "WORLD_RELEASE_OWNER='a = b \\n c'\n",
                {{"WORLD_RELEASE_OWNER", "a = b \\n c"}}},
        EnvCase{"EmptyValue", "WORLD_RELEASE_KEY=''\n", {{"WORLD_RELEASE_KEY", ""}}},
        EnvCase{"LinesWithoutAValueAreSkipped", "# comment\nWORLD_X=\n\nWORLD_Y='y'\n", {{"WORLD_Y", "y"}}}),
    [](const testing::TestParamInfo<EnvCase>& info) { return info.param.name; });

// No file must give an empty map rather than throw, so a state folder the world has not written
// yet reads as having no values.
TEST(WorldEnvFile, AMissingFileHasNoValues) {
    const TempFolder folder;
    EXPECT_TRUE(ReadWorldEnv(folder / "world.env").empty());
}

} // namespace
} // namespace launcher::testkit
