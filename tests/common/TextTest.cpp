#include "common/Text.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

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

} // namespace
} // namespace launcher
