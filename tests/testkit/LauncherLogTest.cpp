/*
 * Checks ReadLauncherLog against a file written by LogService and against hand-written texts. It
 * also checks SentLines, ReceivedKinds and HasEntry on entry lists built in place. Each list mixes
 * entries that must be picked with ones of another category, texts that are not JSON, and objects
 * lacking a member. The expected results therefore show what is skipped and what becomes "" or
 * "?".
 */
#include "testkit/LauncherLog.h"

#include "log/LogService.h"
#include "testkit/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace launcher::testkit {

// Lets googletest print an entry as "[category] text" when an expectation fails.
void PrintTo(const LogEntry& entry, std::ostream* out) {
    *out << "[" << entry.category << "] " << entry.text;
}

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(LauncherLog, ReadsBackWhatTheLogServiceWrote) {
    const TempFolder folder;
    {
        LogService log(folder / "log.txt");
        log.Write("received", R"({"MessageType":"READY"})");
        // Text spanning lines comes back joined by "\n", as the reader joins continuation lines.
        log.Write("send", "{\n  \"MessageType\": \"VERSION\",\n  \"Message\": \"1.0.0.0\"\n}");
        // A bracketed category inside the text, not at the start of a line, stays part of this
        // entry's text.
        log.Write("error", "Jörg [send] am Zeilenanfang");
    }

    EXPECT_THAT(
        ReadLauncherLog(folder / "log.txt"),
        ElementsAre(LogEntry{"received", R"({"MessageType":"READY"})"},
                    LogEntry{"send", "{\n  \"MessageType\": \"VERSION\",\n  \"Message\": \"1.0.0.0\"\n}"},
                    LogEntry{"error", "Jörg [send] am Zeilenanfang"}));
}

struct LogTextCase {
    std::string name;
    std::string text;
    std::vector<LogEntry> entries;
};

// Prints only the case's name, so a failure names the case and not its whole text.
void PrintTo(const LogTextCase& logText, std::ostream* out) {
    *out << logText.name;
}

class LauncherLogText : public testing::TestWithParam<LogTextCase> {};

TEST_P(LauncherLogText, SplitsIntoEntriesAtEachTimestampAndCategory) {
    const TempFolder folder;
    folder.WriteFile("log.txt", GetParam().text);

    EXPECT_EQ(ReadLauncherLog(folder / "log.txt"), GetParam().entries);
}

// The last argument makes each case's name the test's name. The offsets +01:00 and -03:30 both
// match the timestamp pattern. In the last case one line lacks the year-first date and another has
// an uppercase category, so both join the first entry's text.
INSTANTIATE_TEST_SUITE_P(
    Texts, LauncherLogText,
    testing::Values(LogTextCase{"Empty", "", {}},
                    LogTextCase{"LinesBeforeTheFirstEntryBelongToNone",
                                "von einem früheren Lauf\n2026-12-15T05:49:11.1234567+01:00 [send] eins\n",
                                {{"send", "eins"}}},
                    LogTextCase{"TextRunsOnToTheNextEntry",
                                "2026-12-15T05:49:11.1234567+01:00 [send] {\n}\n"
                                "2026-12-15T05:49:12.0000000-03:30 [received] zwei\n",
                                {{"send", "{\n}"}, {"received", "zwei"}}},
                    LogTextCase{"ALineThatOnlyLooksLikeAnEntryContinuesTheText",
                                "2026-12-15T05:49:11.1234567+01:00 [send] eins\n"
                                "15.12.2026 [send] kein Zeitstempel\n"
                                "2026-12-15T05:49:11.1234567+01:00 [Send] keine Kategorie\n",
                                {{"send", "eins\n15.12.2026 [send] kein Zeitstempel\n"
                                          "2026-12-15T05:49:11.1234567+01:00 [Send] keine Kategorie"}}}),
    [](const testing::TestParamInfo<LogTextCase>& info) { return info.param.name; });

// Opening a missing file fails quietly, so the reader sees no lines and returns an empty list.
TEST(LauncherLog, AMissingFileHasNoEntries) {
    const TempFolder folder;
    EXPECT_THAT(ReadLauncherLog(folder / "log.txt"), IsEmpty());
}

TEST(LauncherLog, SentLinesAreTheTextsOfTheMessagesToThePageInOrder) {
    // Only send entries whose MessageType is MESSAGE count. The received one and the VERSION one
    // are left out and "kein JSON" is skipped. The one without Message yields "", and the
    // pretty-printed one parses across its line breaks.
    const std::vector<LogEntry> entries = {
        {"send", R"({"MessageType": "MESSAGE", "Message": "Starte Login Flow"})"},
        {"received", R"({"MessageType": "MESSAGE", "Message": "vom Fenster"})"},
        {"send", R"({"MessageType": "VERSION", "Message": "1.0.0.0"})"},
        {"send", "kein JSON"},
        {"send", R"({"MessageType": "MESSAGE"})"},
        {"send", "{\n  \"MessageType\": \"MESSAGE\",\n  \"Message\": \"Dateiabgleich abgeschlossen\"\n}"},
    };

    EXPECT_THAT(SentLines(entries), ElementsAre("Starte Login Flow", "", "Dateiabgleich abgeschlossen"));
}

TEST(LauncherLog, ReceivedKindsAreTheKindsOfThePagesMessagesInOrder) {
    // Each received object gives its MessageType, or "?" when it has none; the send entry and the
    // text that is not JSON add nothing.
    const std::vector<LogEntry> entries = {
        {"received", R"({"MessageType":"READY"})"},
        {"send", R"({"MessageType": "VERSION"})"},
        {"received", R"({"Value":2})"},
        {"received", "kein JSON"},
        {"received", R"({"MessageType":"EXIT"})"},
    };

    EXPECT_THAT(ReceivedKinds(entries), ElementsAre("READY", "?", "EXIT"));
}

TEST(LauncherLog, HasEntryLooksForTheFragmentInEntriesOfTheCategoryOnly) {
    // HasEntry matches plain substrings within one category, so "READY" is found under received
    // but not under send.
    const std::vector<LogEntry> entries = {{"received", R"({"MessageType":"READY"})"},
                                           {"send", "{\n  \"Message\": \"1.0.0.0\"\n}"}};

    EXPECT_TRUE(HasEntry(entries, "send", R"("Message": "1.0.0.0")"));
    EXPECT_TRUE(HasEntry(entries, "received", "READY"));
    EXPECT_FALSE(HasEntry(entries, "send", "READY"));
    EXPECT_FALSE(HasEntry(entries, "received", "1.0.0.0"));
}

} // namespace
} // namespace launcher::testkit
