#include "common/Text.h"

#include "platform/PathText.h"
#include "testkit/TempFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <type_traits>

namespace launcher {
namespace {
using platform::PathFromUtf8;
using platform::Utf8FromPath;

TEST(IsUtf8, TellsWellFormedTextFromBrokenBytes) {
    struct Case {
        std::string text;
        bool wellFormed;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"/home/spieler/Ultima Online", true},
        {"/spiele/Grüße – 🎉", true},
        {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF, the last code point
        {"/spiele/Gr\xFC\xDF"
         "e",
         false},                         // Latin-1 bytes
        {"\xC3", false},                 // sequence cut off
        {"\x80", false},                 // continuation byte without a lead
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong "/" in three bytes
        {"\xED\xA0\x80", false},         // a surrogate
        {"\xF4\x90\x80\x80", false},     // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", false}, // five-byte form
        {std::string("a\0b", 3), true},
    };
    for (const auto& [text, wellFormed] : cases) {
        EXPECT_EQ(IsUtf8(text), wellFormed) << testing::PrintToString(text);
    }
}

// Each broken piece becomes one U+FFFD: the longest start of a well-formed sequence, or else a single
// byte, as the Unicode standard recommends; what follows it is read afresh.
TEST(ValidUtf8, ReplacesEachBrokenPieceAndKeepsEverythingElse) {
    struct Case {
        std::string text;
        std::string valid;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"", ""},
        {"Grüße – 🎉", "Grüße – 🎉"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xFF.mul", replacement + ".mul"}, // a lone byte
        {"Gr\xFC\xDF"
         "e",
         "Gr" + replacement + replacement + "e"},                               // Latin-1
        {"\xE2\x82.mul", replacement + ".mul"},                                 // cut off after two bytes
        {"ab\xF0\x9F\x8E", "ab" + replacement},                                 // cut off at the end
        {"\xC0\xAF.mul", replacement + replacement + ".mul"},                   // overlong "/"
        {"\xE0\x80\xAF", replacement + replacement + replacement},              // overlong in three bytes
        {"\xED\xA0\x80.mul", replacement + replacement + replacement + ".mul"}, // a surrogate
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement}, // beyond U+10FFFF
        {"\x80\xBF", replacement + replacement}, // continuations without a lead
        {"\xC3(", replacement + "("},            // the next byte stays itself
    };
    for (const auto& [text, valid] : cases) {
        const std::string converted = ValidUtf8(text);
        EXPECT_EQ(converted, valid) << testing::PrintToString(text);
        EXPECT_TRUE(IsUtf8(converted)) << testing::PrintToString(text);
    }
}

// Writes a file under the name and reads it back through the text of its path.
void ExpectTheTextNamesTheFile(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path path = folder / PathFromUtf8(name);
    std::ofstream(path) << name;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << testing::PrintToString(name);
    EXPECT_EQ(Utf8FromPath(path.filename()), name);
    EXPECT_EQ(testkit::ReadWholeFile(folder / PathFromUtf8(Utf8FromPath(path.filename()))), name);
    EXPECT_TRUE(IsUtf8(PathForDisplay(path)));
}

TEST(PathText, AUtf8NameNamesItsFileBothWays) {
    const testkit::TempFolder folder;
    for (const std::string name : {"Grüße.mul", "Ära – 🎉", "plain.mul"}) {
        ExpectTheTextNamesTheFile(folder.Path(), name);
        EXPECT_EQ(PathForDisplay(PathFromUtf8(name)), name);
    }
}

TEST(PathText, ANameThatIsNotUtf8KeepsItsBytesAndIsShownWithReplacements) {
    if constexpr (!std::is_same_v<std::filesystem::path::value_type, char>) {
        GTEST_SKIP()
            << "the file system names files in UTF-16, where a name cannot hold bytes that are not UTF-8";
    }
    const testkit::TempFolder folder;
    for (const std::string name : {"\xFF.mul", "Spiele-\xE4", "\xC0\xAF", "\xED\xA0\x80"}) {
        ExpectTheTextNamesTheFile(folder.Path(), name);
    }
    EXPECT_EQ(PathForDisplay(std::filesystem::path("/spiele") / PathFromUtf8("Spiele-\xE4") / "client"),
              "/spiele/Spiele-\xEF\xBF\xBD/client");
}

} // namespace
} // namespace launcher
