/*
 * Checks reading, writing and sending of PhotinoMessage records. ReadPhotinoMessage must accept
 * the kind by name in any letter case or by number, member names in any case, and a leading byte
 * order mark. It must return nothing for JSON null and throw json::JsonReadError for anything the
 * record cannot hold. WritePhotinoMessage must write all four members in a fixed order, indented
 * by two spaces, and SendLine must log the text the window receives.
 */
#include "protocol/PhotinoMessage.h"

#include "log/LogService.h"
#include "platform/Files.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <gtest/gtest.h>

namespace launcher::protocol {
namespace {

TEST(PhotinoMessageRead, AcceptsKindByNameOrNumberAndMemberNamesInAnyCase) {
    struct Case {
        std::string text;
        PhotinoMessage expected;
    };
    // Absent members stay nullopt, and a missing kind gives READY, as the Message-only case shows.
    // 42 has no name and is kept as a number, and "{}" must equal a default-built message.
    const std::vector<Case> cases = {
        {R"({"MessageType":"START","Value":1})", {PhotinoMessageType::START, 1, std::nullopt, std::nullopt}},
        {R"({"messagetype":6,"value":2})", {PhotinoMessageType::START, 2, std::nullopt, std::nullopt}},
        {R"({"MESSAGETYPE":"start"})", {PhotinoMessageType::START, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"MessageType":42})",
         {static_cast<PhotinoMessageType>(42), std::nullopt, std::nullopt, std::nullopt}},
        {R"({"MessageType":"MOVEWINDOW","Value":-5,"NextValue":7})",
         {PhotinoMessageType::MOVEWINDOW, -5, 7, std::nullopt}},
        {R"({"Message":"x","Value":null})", {PhotinoMessageType::READY, std::nullopt, std::nullopt, "x"}},
        {R"({"MessageType":"SELECTFOLDER","Value":2,"Message":"./Varnholm/client"})",
         {PhotinoMessageType::SELECTFOLDER, 2, std::nullopt, "./Varnholm/client"}},
        {R"({"MessageType":12,"Value":1})", {PhotinoMessageType::OPENFOLDER, 1, std::nullopt, std::nullopt}},
        {R"({"MessageType":"fullpath","Value":1,"NextValue":7,"Message":""})",
         {PhotinoMessageType::FULLPATH, 1, 7, ""}},
        {R"({"MessageType":"CHECKFILES"})",
         {PhotinoMessageType::CHECKFILES, std::nullopt, std::nullopt, std::nullopt}},
        {R"({"MessageType":15})", {PhotinoMessageType::CHECKFILES, std::nullopt, std::nullopt, std::nullopt}},
        {"{}", {}},
        {"\xEF\xBB\xBF{\"MessageType\":\"EXIT\"}",
         {PhotinoMessageType::EXIT, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& [text, expected] : cases) {
        const auto read = ReadPhotinoMessage(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(*read, expected) << text;
    }
}

TEST(PhotinoMessageRead, JsonNullYieldsNothing) {
    EXPECT_FALSE(ReadPhotinoMessage("null").has_value());
}

TEST(PhotinoMessageRead, RejectsWhatTheRecordCannotHold) {
    // 2147483648 is one past the largest signed 32-bit value, so Value must fit in 32 bits.
    // Numbers as text, fractions, booleans, arrays, empty text and unknown members all throw.
    const std::vector<std::string> unreadable = {
        "not json",
        R"({"MessageType":"READY","Extra":1})",   // unknown member
        R"({"MessageType":"NOSUCHKIND"})",        // unknown kind name
        R"({"MessageType":"READY","Value":"5"})", // number as text
        R"({"Value":1.5})",                       // not an integer
        R"({"Value":2147483648})",                // beyond 32 bits
        R"({"Message":5})",                       // number where text belongs
        R"({"MessageType":true})",
        R"([1,2])",
        "",
    };
    for (const auto& text : unreadable) {
        EXPECT_THROW(ReadPhotinoMessage(text), json::JsonReadError) << text;
    }
}

// Absent members are written as null, and quotes in text are escaped while non-ASCII letters pass
// through as they are.
TEST(PhotinoMessageWrite, WritesAllMembersInOrderIndentedWithNulls) {
    const PhotinoMessage message{PhotinoMessageType::MESSAGE, std::nullopt, std::nullopt,
                                 "Hallo \"Welt\" äöü"};
    EXPECT_EQ(WritePhotinoMessage(message), "{\n"
                                            "  \"MessageType\": \"MESSAGE\",\n"
                                            "  \"Value\": null,\n"
                                            "  \"NextValue\": null,\n"
                                            "  \"Message\": \"Hallo \\\"Welt\\\" äöü\"\n"
                                            "}");
}

// A kind without a name is written as its number and reads back equal; MessageTypeName gives such
// a kind as number text and a named kind by its name.
TEST(PhotinoMessageWrite, KindWithoutNameIsWrittenAsNumberAndReadBack) {
    const PhotinoMessage message{static_cast<PhotinoMessageType>(42), 3, -4, std::nullopt};
    const auto text = WritePhotinoMessage(message);
    EXPECT_NE(text.find("\"MessageType\": 42"), std::string::npos);
    EXPECT_EQ(ReadPhotinoMessage(text), message);
    EXPECT_EQ(MessageTypeName(static_cast<PhotinoMessageType>(42)), "42");
    EXPECT_EQ(MessageTypeName(PhotinoMessageType::VERSION), "VERSION");
}

TEST(PhotinoMessageSend, LogsTheIndentedTextBeforeTheWindowGetsIt) {
    const testkit::TempFolder folder;
    auto log = std::make_shared<LogService>(folder / "log.txt");
    // SendLine's entry is found in this log once it is made current; it is reset to nullptr
    // afterwards so later tests do not write into this folder.
    LogService::SetCurrent(log);
    testkit::FakeWindow window;

    SendLine(window, "Zeile eins\nZeile zwei");
    // Disposed before the file is read, so that all that was written is in it.
    log->Dispose();
    LogService::SetCurrent(nullptr);

    const auto logged = folder.ReadFile("log.txt");
    const auto sent = window.SentTexts();
    ASSERT_EQ(sent.size(), 1u);
    // The entry ends with the log's line break; the indented text keeps its own.
    EXPECT_NE(logged.find(" [send] " + sent[0] + std::string(platform::LineBreak())), std::string::npos)
        << logged;
    // The window receives the indented message text, and SentLines gives back the line it carries
    // with its inner line break intact.
    EXPECT_EQ(window.SentLines(), std::vector<std::string>{"Zeile eins\nZeile zwei"});
}

} // namespace
} // namespace launcher::protocol
