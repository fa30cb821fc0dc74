/*
 * Checks the launcher's log writer: how an entry's timestamp is formed in the local zone, that
 * each entry's text follows a "timestamp [kind] " prefix unchanged and ends with the platform line
 * break, and how the file behaves around construction and Dispose. A LogService opens and empties
 * its file when built and throws if it cannot; tests write through Write, then call Dispose or
 * leave its scope, and only then read the file back through the TempFolder. Further cases cover
 * folders named beyond ASCII, text that is not valid UTF-8, eight threads writing at once, a Write
 * after Dispose, and the descriptor being marked close-on-exec.
 */
#include "log/LogService.h"

#include "platform/Files.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"

#include <cstdlib>
#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#endif

namespace launcher {
namespace {

using testkit::TempFolder;

// Sets the zone the C library's local time uses; nothing takes the zone of the system again.
void SetTimeZone(const std::optional<std::string>& zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone->c_str() : "");
    _tzset();
#else
    if (zone) {
        setenv("TZ", zone->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // tzset rereads TZ, so the new zone reaches the next local-time conversion made by the
    // formatter under test.
    tzset();
#endif
}

// Matches the start of one entry: a timestamp with exactly seven fractional digits and a signed
// hh:mm offset, one blank, the kind in square brackets, and one blank; group 1 is the timestamp
// and group 2 the kind.
const std::regex kEntryStart(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}[+-]\d{2}:\d{2}) \[([a-z]+)\] )");

TEST(LogTimestamp, RoundTripFormWithSevenDecimalsAndOffset) {
    // TZ is saved here and put back at the end so the changed zone does not reach other tests; an
    // absent TZ is restored as absent, not as an empty value.
    const char* previous = std::getenv("TZ");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    // In the POSIX TZ form the offset counts hours west of UTC, so CET-1 is one hour east and must
    // print +01:00.
    SetTimeZone("CET-1");
    // 2026-12-15T04:49:11.1234567Z is 05:49:11 in a zone one hour east of UTC.
    const auto when = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{4} +
                      std::chrono::minutes{49} + std::chrono::seconds{11} +
                      std::chrono::microseconds{123456} + std::chrono::nanoseconds{700};
    // 123456 microseconds plus 700 nanoseconds make 0.1234567 s, which fills exactly the seven
    // decimals, so none are rounded away.
    EXPECT_EQ(LogService::FormatTimestamp(when), "2026-12-15T05:49:11.1234567+01:00");
    // XYZ+03:30 lies three and a half hours west: 04:49:11 UTC minus 3:30 gives 01:19:11, and the
    // offset keeps its minutes as -03:30.
    SetTimeZone("XYZ+03:30");
    EXPECT_EQ(LogService::FormatTimestamp(when), "2026-12-15T01:19:11.1234567-03:30");
    SetTimeZone(saved);
}

TEST(LogService, EntryFormatKeepsMultiLineTextWhole) {
    const TempFolder folder;
    LogService log(folder / "log.txt");
    log.Write("received", R"({"MessageType":"READY"})");
    log.Write("send", "{\n  \"MessageType\": \"VERSION\"\n}");
    // Dispose comes before the read, so the file is read only once the writer is done with it.
    log.Dispose();

    const auto text = folder.ReadFile("log.txt");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, kEntryStart));
    // A match at position 0 shows that nothing precedes the first entry in the file.
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(match[2], "received");
    // Each entry ends with the platform's line break; line breaks within the text stay as they are.
    const std::string lineBreak(platform::LineBreak());
    // The second entry's own newlines are written as given, and only the entry's end uses the
    // platform's line break.
    EXPECT_THAT(text, testing::EndsWith(" [send] {\n  \"MessageType\": \"VERSION\"\n}" + lineBreak));
    EXPECT_THAT(text, testing::HasSubstr(" [received] {\"MessageType\":\"READY\"}" + lineBreak));
}

// The launcher's folder may be named with letters beyond ASCII and a blank, as may the player: the log
// lies beside it under its own name and keeps the text's UTF-8 bytes as they are.
TEST(LogService, AFolderNamedBeyondAsciiHoldsTheLogAndTheTextStaysUtf8) {
    // One name with a hyphen and one with a blank, each in a fresh parent folder.
    for (const std::string name : {"Spiele-Ärger", "Spiele Ärger"}) {
        const TempFolder parent;
        const auto base = parent / name;
        std::filesystem::create_directory(base);
        LogService log(base / "log.txt");
        log.Write("received", R"({"Message":"Jörg"})");
        log.Dispose();

        // The parent holds just the one folder under exactly the given name, so no other spelling
        // of it was created beside it.
        EXPECT_EQ(testkit::Entries(parent.Path()), std::set<std::string>{name});
        EXPECT_EQ(testkit::Entries(base), std::set<std::string>{"log.txt"}) << name;
        EXPECT_THAT(
            parent.ReadFile(name + "/log.txt"),
            testing::EndsWith(R"( [received] {"Message":"Jörg"})" + std::string(platform::LineBreak())))
            << name;
    }
}

TEST(LogService, ConcurrentWritersGiveWholeEntries) {
    const TempFolder folder;
    LogService log(folder / "log.txt");
    constexpr int kThreads = 8;
    constexpr int kEntries = 200;
    std::vector<std::thread> writers;
    // Eight writers each write 200 entries of three lines: the writer's digit, 300 copies of its
    // own letter from 'a' to 'h', and "end", so entries mixed inside one another would break the
    // pattern below.
    for (int thread = 0; thread < kThreads; ++thread) {
        writers.emplace_back([&log, thread] {
            const std::string text =
                "writer " + std::to_string(thread) + "\n" + std::string(300, 'a' + thread) + "\nend";
            for (int entry = 0; entry < kEntries; ++entry) {
                log.Write("send", text);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    log.Dispose();

    const auto text = folder.ReadFile("log.txt");
    // One whole entry with no timestamp captured: group 1 is the writer's digit and group 2 its
    // 300 letters.
    const std::regex entry(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}[+-]\d{2}:\d{2} \[send\] writer (\d)\n([a-h]{300})\nend)" +
        std::string(platform::LineBreak()));
    std::size_t position = 0;
    int count = 0;
    std::smatch match;
    auto begin = text.cbegin();
    // match_continuous anchors each match at the current position, so the file must consist of
    // entries placed back to back with nothing between them.
    while (std::regex_search(begin, text.cend(), match, entry, std::regex_constants::match_continuous)) {
        const int writer = std::stoi(match[1]);
        // The letters must belong to the writer named by the digit, so no two writers' text was
        // spliced into one entry.
        EXPECT_EQ(match[2].str(), std::string(300, static_cast<char>('a' + writer)));
        position += static_cast<std::size_t>(match.length(0));
        begin = text.cbegin() + static_cast<std::ptrdiff_t>(position);
        ++count;
    }
    // A torn or interleaved entry stops the loop early and leaves position short of the file's
    // end.
    EXPECT_EQ(position, text.size()) << "torn entry near offset " << position;
    // 8 writers times 200 entries gives 1600 entries.
    EXPECT_EQ(count, kThreads * kEntries);
}

// A page's text with a lone surrogate arrives from the web view as bytes that are not UTF-8; the log
// stays a UTF-8 file and the entry keeps everything else.
TEST(LogService, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
    const TempFolder folder;
    LogService log(folder / "log.txt");
    // The expected text has one replacement character for each of the two bytes of the first run
    // and for each of the three bytes of the second, while the valid word after them is kept
    // unchanged.
    log.Write("received", "{\"Message\":\"Gr\xFC\xDF"
                          "e \xED\xA0\x80 Grüße\"}");
    log.Dispose();
    EXPECT_THAT(folder.ReadFile("log.txt"),
                testing::EndsWith(" [received] {\"Message\":\"Gr\uFFFD\uFFFDe \uFFFD\uFFFD\uFFFD Grüße\"}" +
                                  std::string(platform::LineBreak())));
}

TEST(LogService, WriteAfterDisposeDoesNothing) {
    const TempFolder folder;
    LogService log(folder / "log.txt");
    log.Write("send", "before");
    log.Dispose();
    const auto before = folder.ReadFile("log.txt");
    // A second Write and a second Dispose after Dispose neither throw nor change the file.
    EXPECT_NO_THROW(log.Write("send", "after"));
    EXPECT_NO_THROW(log.Dispose());
    EXPECT_EQ(folder.ReadFile("log.txt"), before);
    EXPECT_EQ(before.find("after"), std::string::npos);
}

TEST(LogService, NewStartEmptiesTheOldLog) {
    const TempFolder folder;
    // Content of an earlier run that construction must remove.
    folder.WriteFile("log.txt", "old entries of the last run\n");
    {
        LogService log(folder / "log.txt");
        // The file is already empty right after construction, before any Write.
        EXPECT_EQ(folder.ReadFile("log.txt"), "");
        log.Write("received", "new");
    }
    // Read after the log's scope has ended, with no explicit Dispose.
    const auto text = folder.ReadFile("log.txt");
    EXPECT_EQ(text.find("old entries"), std::string::npos);
    EXPECT_NE(text.find("[received] new"), std::string::npos);
}

TEST(LogService, FileIsClosedOnExec) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no /proc/self/fd; the starter's handle list keeps files from children";
#else
    const TempFolder folder;
    const LogService log(folder / "log.txt");
    const auto logPath = std::filesystem::canonical(folder / "log.txt");
    std::optional<int> descriptor;
    // Each entry of /proc/self/fd is a symbolic link to what that descriptor has open; the one
    // pointing at the canonical log path is the log's descriptor.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == logPath && !error) {
            descriptor = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_TRUE(descriptor) << "log.txt is not open";
    // FD_CLOEXEC set on the descriptor means a program started through exec does not inherit the
    // log file.
    EXPECT_TRUE(fcntl(*descriptor, F_GETFD) & FD_CLOEXEC);
#endif
}

TEST(LogService, UnopenableFileFailsConstruction) {
    const TempFolder folder;
    // The parent folder does not exist, and the constructor throws std::system_error rather than
    // yield a log that writes nowhere.
    EXPECT_THROW(LogService(folder / "missing-folder" / "log.txt"), std::system_error);
}

} // namespace
} // namespace launcher
