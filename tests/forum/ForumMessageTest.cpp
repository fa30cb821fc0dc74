/*
 * Checks the forum's time format and the message's JSON names. ForumDateTimeConverter must read
 * and write exactly "YYYY-MM-DD HH:MM:SS" as a round trip, and it must throw json::JsonReadError
 * for every text that differs from that form in any way. A serialized ForumMessage must use the
 * forum's member names and time text, and it must read back equal.
 */
#include "forum/ForumMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace launcher::forum {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// Builds a local wall-clock time from calendar fields. At(2024, 5, 1, 10, 0, 0) is local_days for
// 2024-05-01 plus 10 hours.
ForumDateTime At(int year, unsigned month, unsigned day, int hour, int minute, int second) {
    return ForumDateTime{local_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
                         seconds{second}};
}

struct ForumTimeCase {
    std::string text;
    ForumDateTime value;
};

class ForumTimeTest : public ::testing::TestWithParam<ForumTimeCase> {};

TEST_P(ForumTimeTest, ReadsAndWritesTheForumsFormat) {
    EXPECT_EQ(ForumDateTimeConverter::Read(GetParam().text), GetParam().value);
    EXPECT_EQ(ForumDateTimeConverter::Write(GetParam().value), GetParam().text);
}

// The cases cover a leap day and both ends of the four-digit year range, 0001 and 9999.
INSTANTIATE_TEST_SUITE_P(Times, ForumTimeTest,
                         ::testing::Values(ForumTimeCase{"2024-05-01 10:00:00", At(2024, 5, 1, 10, 0, 0)},
                                           ForumTimeCase{"2024-02-29 23:59:59", At(2024, 2, 29, 23, 59, 59)},
                                           ForumTimeCase{"0001-01-01 00:00:00", At(1, 1, 1, 0, 0, 0)},
                                           ForumTimeCase{"9999-12-31 07:08:09", At(9999, 12, 31, 7, 8, 9)}));

class ForumTimeRefusalTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ForumTimeRefusalTest, RefusesAnythingElse) {
    EXPECT_THROW(ForumDateTimeConverter::Read(GetParam()), json::JsonReadError);
}

// Each text breaks the format in one point. These include a T separator, a zone suffix, blanks
// around or inside the text, unpadded or short fields, and other separators. Others are out of
// range (month 13 or 00, day 00, hour 24, minute or second 60, year 0000) or days that do not
// exist (2023-02-29, 2024-04-31). The empty string is refused too.
INSTANTIATE_TEST_SUITE_P(
    Texts, ForumTimeRefusalTest,
    ::testing::Values("2024-05-01T10:00:00", "2024-05-01 10:00:00Z", " 2024-05-01 10:00:00",
                      "2024-05-01 10:00:00 ", "2024-05-01  10:00:0", "2024-5-01 10:00:00",
                      "24-05-01 10:00:00", "+024-05-01 10:00:00", "2024-05-01 10:00", "2024/05/01 10:00:00",
                      "2024-05-01 10.00.00", "2024-13-01 10:00:00", "2024-00-01 10:00:00",
                      "2024-05-00 10:00:00", "2023-02-29 10:00:00", "2024-04-31 10:00:00",
                      "2024-05-01 24:00:00", "2024-05-01 10:60:00", "2024-05-01 10:00:60",
                      "0000-01-01 00:00:00", "2024-05-01 1a:00:00", ""));

TEST(ForumMessageTest, IsWrittenWithTheForumsNamesAndTimeFormat) {
    ForumMessage message;
    message.Id = 5;
    message.WrittenAt = At(2024, 5, 1, 10, 0, 0);
    message.HtmlBody = "<p>x</p>";

    const std::string written = json::Serialize(message);

    // The serializer's ": " spacing is matched literally, so the expectations depend on that
    // output layout.
    EXPECT_THAT(written, HasSubstr("\"mess_id\": 5"));
    EXPECT_THAT(written, HasSubstr("\"written_at\": \"2024-05-01 10:00:00\""));
    EXPECT_THAT(written, HasSubstr("\"html_body\": \"<p>x</p>\""));
    // The equality check relies on ForumMessage's own comparison, so every member that is written
    // must also survive the read.
    EXPECT_EQ(json::Deserialize<ForumMessage>(written, json::Registry::Lean), message);
}

} // namespace
} // namespace launcher::forum
