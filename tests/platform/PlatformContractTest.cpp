// What every system's files of the platform layer promise alike: replacing a file by a rename, flushing,
// the identity of a file, reads at an offset, local time with its offset, paths from UTF-8 text, and the
// loopback listener's waits. The same tables run on every system the launcher is built for.

#include "PlatformTestSupport.h"
#include "platform/FileHandle.h"
#include "platform/LocalTime.h"
#include "platform/PathText.h"
#include "platform/Sockets.h"
#include "testkit/TempFolder.h"

#include <array>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <time.h>
#include <vector>

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using testkit::TempFolder;

// Reads from the current position to the end. A 16-byte file comes in reads of 7, 7 and 2 bytes,
// then a zero.
std::string ReadAll(FileHandle& file) {
    std::string content;
    std::array<char, 7> chunk{}; // small, so a read that forgets its position shows
    std::error_code error;
    // A count of zero ends the loop both at the end of the file and on an error, so the error is
    // checked afterwards.
    while (const std::size_t count = file.Read(chunk, error)) {
        content.append(chunk.data(), count);
    }
    EXPECT_FALSE(error) << error.message();
    return content;
}

// Uses EXPECT rather than ASSERT, so the handle is returned even on failure. Write reports failure
// by returning a true error code.
FileHandle Created(const fs::path& file, std::string_view content) {
    std::error_code error;
    FileHandle handle = FileHandle::CreateNew(file, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(handle.Write(content));
    return handle;
}

// ---- Replacing by a rename ----

enum class TargetBefore { Missing, Present, OpenForReading };

struct ReplaceCase {
    const char* name;
    TargetBefore target;
};

class ReplaceByRenameTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceByRenameTest, TheNewFileTakesTheNameAndAReaderKeepsTheOldContent) {
    const TempFolder folder;
    const fs::path target = folder / "config.json";
    FileHandle reader;
    if (GetParam().target != TargetBefore::Missing) {
        folder.WriteFile("config.json", "alt");
    }
    if (GetParam().target == TargetBefore::OpenForReading) {
        std::error_code error;
        // The reader is opened before the rename, so it holds the old file rather than the name.
        reader = FileHandle::OpenForReading(target, ReadingOrder::Sequential, error);
        ASSERT_FALSE(error) << error.message();
    }
    FileHandle written = Created(folder / ".config.json.tmp", "neu");
    // Flushed and closed before the rename, so the new name shows the whole content at once.
    ASSERT_FALSE(written.Flush());
    ASSERT_FALSE(written.Close());

    const std::error_code error = ReplaceByRename(folder / ".config.json.tmp", target);

#ifdef _WIN32
    // The skip is taken only when a reader is open and the rename failed. Every other failure
    // still fails the test.
    if (error && reader) {
        GTEST_SKIP()
            << "The name of a file that another handle holds open stays taken here until that handle "
               "closes, so nothing can be renamed over it: "
            << error.message();
    }
#endif
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(folder.ReadFile("config.json"), "neu");
    EXPECT_FALSE(fs::exists(folder / ".config.json.tmp"));
    if (reader) {
        // The reader still sees "alt": the rename moved the name to the new file and left the file
        // it had opened unchanged.
        EXPECT_EQ(ReadAll(reader), "alt");
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplaceByRenameTest,
                         ::testing::Values(ReplaceCase{"Missing", TargetBefore::Missing},
                                           ReplaceCase{"Present", TargetBefore::Present},
                                           ReplaceCase{"OpenForReading", TargetBefore::OpenForReading}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplaceByRenameTest, AFolderNeverTakesTheNameOfAFile) {
    const TempFolder folder;
    fs::create_directories(folder / "ordner" / "drin");
    Created(folder / "datei", "bleibt").Close();

    // A folder cannot replace a file. The call reports not_a_directory, and both the folder with
    // its content and the file stay as they were.
    EXPECT_EQ(ReplaceByRename(folder / "ordner", folder / "datei"), std::errc::not_a_directory);

    EXPECT_TRUE(fs::is_directory(folder / "ordner" / "drin"));
    std::error_code error;
    FileHandle kept = FileHandle::OpenForReading(folder / "datei", ReadingOrder::Sequential, error);
    EXPECT_EQ(ReadAll(kept), "bleibt");
}

TEST(ReplaceByRenameTest, AMissingSourceIsAnErrorAndTheTargetStays) {
    const TempFolder folder;
    folder.WriteFile("config.json", "alt");

    // A missing source is reported as no_such_file_or_directory, and the target keeps "alt".
    EXPECT_EQ(ReplaceByRename(folder / "fehlt", folder / "config.json"),
              std::errc::no_such_file_or_directory);
    EXPECT_EQ(folder.ReadFile("config.json"), "alt");
}

// ---- Flushing ----

struct FlushCase {
    const char* name;
    // A function pointer lets FlushFolder and FlushFileSystem share one table and one test.
    std::error_code (*flush)(const fs::path&);
};

class FlushTest : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushTest, AnExistingFolderIsFlushedAndAMissingOneIsAnError) {
    const TempFolder folder;
    FileHandle written = Created(folder / "datei", "inhalt");
    ASSERT_FALSE(written.Flush());
    ASSERT_FALSE(written.Close());

    EXPECT_FALSE(GetParam().flush(folder.Path()));
    // A missing folder must be reported by its own error, not by a generic failure.
    EXPECT_EQ(GetParam().flush(folder / "fehlt"), std::errc::no_such_file_or_directory);
}

INSTANTIATE_TEST_SUITE_P(Scopes, FlushTest,
                         ::testing::Values(FlushCase{"Folder", &FlushFolder},
                                           FlushCase{"FileSystem", &FlushFileSystem}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Opening ----

TEST(FileHandleTest, OpeningTellsATakenNameAndAMissingFileApart) {
    const TempFolder folder;
    folder.WriteFile("da", "x");
    std::error_code error;

    // CreateNew refuses a name that is taken, with file_exists. The line at the end shows that the
    // existing "x" was not truncated.
    EXPECT_FALSE(FileHandle::CreateNew(folder / "da", error));
    EXPECT_EQ(error, std::errc::file_exists);
    // The same error variable is reused, so each call must set it.
    EXPECT_FALSE(FileHandle::OpenForReading(folder / "fehlt", ReadingOrder::AtOffsets, error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(FileHandle::OpenForUpdate(folder / "fehlt", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(folder.ReadFile("da"), "x");
}

// A part left by an earlier writer is continued: opened for update, its end found, written on, emptied.
TEST(FileHandleTest, AnUpdateContinuesAtTheEndAndEmptyingStartsAgain) {
    const TempFolder folder;
    folder.WriteFile("teil", "0123");
    std::error_code error;
    FileHandle file = FileHandle::OpenForUpdate(folder / "teil", error);
    ASSERT_FALSE(error) << error.message();

    // "0123" puts the end at 4. Writing "4567" there makes 8 bytes. Empty then cuts the file to
    // zero, and "ab" lands at the start: the result "ab", with no zeros before it, shows that
    // Empty also moves the position back to 0.
    EXPECT_EQ(file.SeekToEnd(error), 4U);
    ASSERT_FALSE(file.Write(std::string_view("4567")));
    EXPECT_EQ(file.Size(error), 8U);
    ASSERT_FALSE(file.Empty());
    ASSERT_FALSE(file.Write(std::string_view("ab")));
    ASSERT_FALSE(file.Close());

    EXPECT_EQ(folder.ReadFile("teil"), "ab");
}

// ---- Reads at an offset ----

struct OffsetReadCase {
    const char* name;
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
};

class OffsetReadTest : public ::testing::TestWithParam<OffsetReadCase> {};

TEST_P(OffsetReadTest, ReadsFromTheOffsetAndLeavesThePositionOfReadsAndWrites) {
    const TempFolder folder;
    FileHandle file = Created(folder / "archiv.zip", "0123456789");
    std::error_code error;
    // The write position is put at 10 before the read, so the later write can show whether ReadAt
    // moved it.
    ASSERT_EQ(file.SeekToEnd(error), 10U);
    std::string read(GetParam().size, '\0');

    // ReadAt returns how many bytes it read. Only that many are compared, so a short read near the
    // end is not padded.
    const std::size_t count = file.ReadAt(GetParam().offset, read, error);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(read.substr(0, count), GetParam().expected);
    ASSERT_FALSE(file.Write(std::string_view("ab"))); // goes on at the end, where the position was
    ASSERT_FALSE(file.Close());
    EXPECT_EQ(folder.ReadFile("archiv.zip"), "0123456789ab");
}

// Reading 5 bytes at offset 8 of the 10 gives "89" with a count of 2. Offsets at or beyond the end
// give nothing and no error. The last offset is larger than a signed 32-bit value can hold.
INSTANTIATE_TEST_SUITE_P(Offsets, OffsetReadTest,
                         ::testing::Values(OffsetReadCase{"Start", 0, 4, "0123"},
                                           OffsetReadCase{"Middle", 3, 4, "3456"},
                                           OffsetReadCase{"AcrossTheEnd", 8, 5, "89"},
                                           OffsetReadCase{"AtTheEnd", 10, 4, ""},
                                           OffsetReadCase{"BeyondTheEnd", 4000000000ULL, 4, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OffsetReadTest, ReadsAtOffsetsDoNotMoveSequentialReads) {
    const TempFolder folder;
    folder.WriteFile("datei", "abcdefghijklmnop");
    std::error_code error;
    FileHandle file = FileHandle::OpenForReading(folder / "datei", ReadingOrder::AtOffsets, error);
    ASSERT_FALSE(error) << error.message();
    std::array<char, 3> some{};
    // Reads "mno" at offset 12. The sequential read that follows must still start at byte 0.
    ASSERT_EQ(file.ReadAt(12, some, error), 3U);

    EXPECT_EQ(ReadAll(file), "abcdefghijklmnop");
}

// ---- Identity ----

enum class SecondName { SameSpelling, OtherSpelling, HardLink, LinkedFolder };

struct IdentityCase {
    const char* name;
    SecondName second;
};

class IdentityTest : public ::testing::TestWithParam<IdentityCase> {};

// The second name of folder/ordner/datei, made the way the case says.
fs::path SecondNameOf(const TempFolder& folder, SecondName second) {
    // The hard link and the folder link make new entries and may throw, which the test turns into
    // a skip.
    switch (second) {
    case SecondName::SameSpelling:
        return folder / "ordner" / "datei";
    case SecondName::OtherSpelling:
        // The "." and ".." steps are not removed here, so the identity must come from the file
        // itself, not from the spelling of its name.
        return folder.Path() / "ordner" / "." / ".." / "ordner" / "datei";
    case SecondName::HardLink:
        fs::create_hard_link(folder / "ordner" / "datei", folder / "zweiter-name");
        return folder / "zweiter-name";
    case SecondName::LinkedFolder:
        fs::create_directory_symlink(folder / "ordner", folder / "verweis");
        return folder / "verweis" / "datei";
    }
    // Reached only for a value outside the four enumerators. It returns an empty path.
    return {};
}

TEST_P(IdentityTest, TwoNamesOfOneFileHaveOneIdentityAndAnotherFileDiffers) {
    const TempFolder folder;
    fs::create_directory(folder / "ordner");
    folder.WriteFile("ordner/datei", "eins");
    // Same content as the first file, so an identity built from the content would wrongly match.
    folder.WriteFile("andere", "eins");
    fs::path second;
    try {
        second = SecondNameOf(folder, GetParam().second);
    } catch (const fs::filesystem_error& error) {
        GTEST_SKIP() << "This system does not let the test make a second name this way: " << error.what();
    }
    std::error_code error;

    const auto first = IdentityOf(folder / "ordner" / "datei", error);
    ASSERT_TRUE(first) << error.message();
    const auto again = IdentityOf(second, error);
    ASSERT_TRUE(again) << error.message();
    const auto other = IdentityOf(folder / "andere", error);
    ASSERT_TRUE(other) << error.message();

    EXPECT_EQ(*first, *again);
    EXPECT_NE(*first, *other);
}

INSTANTIATE_TEST_SUITE_P(Names, IdentityTest,
                         ::testing::Values(IdentityCase{"SameSpelling", SecondName::SameSpelling},
                                           IdentityCase{"OtherSpelling", SecondName::OtherSpelling},
                                           IdentityCase{"HardLink", SecondName::HardLink},
                                           IdentityCase{"LinkedFolder", SecondName::LinkedFolder}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityTest, FoldersHaveOneTooAndAMissingNameHasNone) {
    const TempFolder folder;
    fs::create_directories(folder / "a" / "b");
    std::error_code error;

    const auto a = IdentityOf(folder / "a", error);
    const auto b = IdentityOf(folder / "a" / "b", error);
    ASSERT_TRUE(a && b) << error.message();
    EXPECT_NE(*a, *b);
    // The ".." step leads back to a, so the identity must equal a's. The comparison is between
    // optionals.
    EXPECT_EQ(IdentityOf(folder / "a" / "b" / "..", error), a);
    // A missing name gives no identity and sets no_such_file_or_directory.
    EXPECT_FALSE(IdentityOf(folder / "fehlt", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

// ---- Opening without following links ----

enum class AtTheName { OwnFile, LinkToFileOutside, SecondNameOfFileOutside, Folder, Nothing };

struct NoFollowCase {
    const char* name;
    AtTheName planted;
    std::optional<std::errc> refusal; // the error of the open; none when it opens
    bool plainWithOneName;            // what the opened file says of itself
};

class OpenWithoutFollowingTest : public ::testing::TestWithParam<NoFollowCase> {};

// Puts at name what the case says; "outside" is a file elsewhere that must stay as it is.
void Plant(AtTheName planted, const fs::path& name, const fs::path& outside) {
    switch (planted) {
    case AtTheName::OwnFile:
        Created(name, "eigen");
        break;
    case AtTheName::LinkToFileOutside:
        fs::create_symlink(outside, name);
        break;
    case AtTheName::SecondNameOfFileOutside:
        fs::create_hard_link(outside, name);
        break;
    case AtTheName::Folder:
        fs::create_directory(name);
        break;
    case AtTheName::Nothing:
        break;
    }
}

TEST_P(OpenWithoutFollowingTest, ALinkAtTheNameIsRefusedAndAFileTellsWhetherItIsPlainWithOneName) {
    const TempFolder folder;
    const fs::path outside = folder / "draussen";
    const fs::path name = folder / "teil";
    Created(outside, "fremd");
    try {
        Plant(GetParam().planted, name, outside);
    } catch (const fs::filesystem_error& error) {
        GTEST_SKIP() << "This system does not let the test make this kind of name: " << error.what();
    }
    std::error_code error;

    // AtLink::Refuse keeps the open from following a symbolic link at the name. A hard link is a
    // second name of the same file and still opens.
    FileHandle opened = FileHandle::OpenForUpdate(name, error, AtLink::Refuse);

    if (GetParam().refusal) {
        EXPECT_FALSE(opened);
        if (GetParam().planted != AtTheName::Folder) { // a folder fails as each system says
            EXPECT_EQ(error, *GetParam().refusal) << error.message();
        }
        // For a folder, the error differs by system, so only its presence is checked.
        EXPECT_TRUE(error);
    } else {
        ASSERT_TRUE(opened) << error.message();
        // The hard link to the outside file gives it two names, so the answer is false. Only
        // OwnFile is plain with one name.
        EXPECT_EQ(opened.IsPlainFileWithOneName(error), GetParam().plainWithOneName);
        EXPECT_FALSE(error) << error.message();
        const auto identity = opened.Identity(error);
        ASSERT_TRUE(identity) << error.message();
        // The identity taken from the open handle must match the one found by name without
        // following a link.
        EXPECT_EQ(identity, IdentityOf(name, error, AtLink::Refuse));
    }
    opened.Close();
    FileHandle check = FileHandle::OpenForUpdate(outside, error);
    // The outside file must still read "fremd" after every case, so nothing was written or cut
    // through a link.
    EXPECT_EQ(ReadAll(check), "fremd");
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenWithoutFollowingTest,
    ::testing::Values(
        NoFollowCase{"OwnFile", AtTheName::OwnFile, std::nullopt, true},
        NoFollowCase{"LinkToFileOutside", AtTheName::LinkToFileOutside,
                     std::errc::too_many_symbolic_link_levels, false},
        NoFollowCase{"SecondNameOfFileOutside", AtTheName::SecondNameOfFileOutside, std::nullopt, false},
        NoFollowCase{"Folder", AtTheName::Folder, std::errc::is_a_directory, false},
        NoFollowCase{"Nothing", AtTheName::Nothing, std::errc::no_such_file_or_directory, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenWithoutFollowingTest, TheIdentityOfALinkItselfIsNotThatOfItsFile) {
    const TempFolder folder;
    Created(folder / "datei", "eins");
    try {
        fs::create_symlink(folder / "datei", folder / "verweis");
    } catch (const fs::filesystem_error& error) {
        GTEST_SKIP() << "This system does not let the test make a symbolic link: " << error.what();
    }
    std::error_code error;

    const auto file = IdentityOf(folder / "datei", error);
    ASSERT_TRUE(file) << error.message();
    // Without AtLink::Refuse, IdentityOf follows the link to the file.
    EXPECT_EQ(IdentityOf(folder / "verweis", error), file);
    const auto link = IdentityOf(folder / "verweis", error, AtLink::Refuse);
    ASSERT_TRUE(link) << error.message();
    // With AtLink::Refuse, the link's own identity is returned, which differs from its file's.
    EXPECT_NE(link, file);
}

// ---- Local time ----

struct LocalTimeCase {
    const char* name;
    const char* zone; // a POSIX TZ value, which Windows' C library reads as well (its own rules for summer)
    std::chrono::sys_seconds moment;
    std::chrono::seconds offset;
    int year, month, day, hour, minute;
};

class LocalTimeTest : public ::testing::TestWithParam<LocalTimeCase> {};

TEST_P(LocalTimeTest, TheFieldsAreTheClockOfTheZoneAndTheOffsetItsDistanceFromUtc) {
    const LocalTimeCase& sample = GetParam();
    if (testsupport::RunsUnderWine() && std::string_view(sample.name).ends_with("Summer")) {
        GTEST_SKIP() << "Wine's C library applies no summer time from TZ, as Windows' does by its own rules";
    }
    // The zone is set for this test alone; tzset makes the C library read it again.
    std::optional<testsupport::ScopedEnvironment> zone;
#ifdef _WIN32
    // Windows' C library knows no rules after the names; it applies its own for summer time.
    const std::string value(sample.zone, std::strcspn(sample.zone, ","));
#else
    const std::string value = sample.zone;
#endif
    zone.emplace("TZ", value);
    tzset();

    // The extra 999 ms puts the moment just before the next second. The expected seconds of 0 show
    // that LocalTimeAt truncates rather than rounds.
    const LocalTime local = LocalTimeAt(sample.moment + std::chrono::milliseconds(999));

    // Reset and tzset run before the checks, so the rest of the process goes back to the zone it
    // started with.
    zone.reset();
    tzset();
    // The offset counts positive east of UTC. "CET-1" is one hour east, so noon UTC in winter
    // reads 13:00 with 3600 s.
    EXPECT_EQ(local.offsetFromUtc, sample.offset);
    EXPECT_EQ(local.fields.tm_year + 1900, sample.year);
    EXPECT_EQ(local.fields.tm_mon + 1, sample.month);
    EXPECT_EQ(local.fields.tm_mday, sample.day);
    EXPECT_EQ(local.fields.tm_hour, sample.hour);
    EXPECT_EQ(local.fields.tm_min, sample.minute);
    EXPECT_EQ(local.fields.tm_sec, 0) << "the second that holds the moment, not the next";
}

using std::chrono::sys_days;
using namespace std::chrono_literals;
constexpr auto kWinter = sys_days(std::chrono::year(2024) / 1 / 15) + 12h;
constexpr auto kSummer = sys_days(std::chrono::year(2024) / 7 / 1) + 12h;
// Half past midnight UTC on the first day of the year. Five hours behind, New York is still at
// 19:30 on the last day of the year before.
constexpr auto kNewYear = sys_days(std::chrono::year(2024) / 1 / 1) + 30min;

// In Berlin's summer the offset is 7200 s, so noon UTC reads 14:00. In New York's summer it is
// -14400 s, so noon reads 08:00.
INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeTest,
                         ::testing::Values(LocalTimeCase{"Utc", "UTC0", kWinter, 0s, 2024, 1, 15, 12, 0},
                                           LocalTimeCase{"BerlinWinter", "CET-1CEST,M3.5.0,M10.5.0/3",
                                                         kWinter, 3600s, 2024, 1, 15, 13, 0},
                                           LocalTimeCase{"BerlinSummer", "CET-1CEST,M3.5.0,M10.5.0/3",
                                                         kSummer, 7200s, 2024, 7, 1, 14, 0},
                                           LocalTimeCase{"NewYorkSummer", "EST5EDT,M3.2.0,M11.1.0", kSummer,
                                                         -14400s, 2024, 7, 1, 8, 0},
                                           LocalTimeCase{"NewYorkTheYearBefore", "EST5EDT,M3.2.0,M11.1.0",
                                                         kNewYear, -18000s, 2023, 12, 31, 19, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Paths from the launcher's text ----

class PathTextTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PathTextTest, ANameGoesToTheDiskAndComesBackAsTheSameText) {
    const TempFolder folder;
    const std::string name = GetParam();
    std::error_code error;
    // The name goes to the disk only through PathFromUtf8, and comes back from the listing only
    // through Utf8FromPath.
    FileHandle file = FileHandle::CreateNew(folder.Path() / PathFromUtf8(name), error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_FALSE(file.Close());

    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder.Path())) {
        listed.push_back(Utf8FromPath(entry.path().filename()));
    }

    // The folder must list exactly one entry, whose text is the same bytes as the name given.
    EXPECT_EQ(listed, std::vector<std::string>{name});
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(name)), name);
}

// Each name includes spaces or non-ASCII UTF-8 sequences of different lengths.
INSTANTIATE_TEST_SUITE_P(Names, PathTextTest,
                         ::testing::Values("Spiele-\xC3\x84rger", "J\xC3\xB6rg", "Spiele \xC3\x84rger",
                                           "\xE6\x97\xA5\xE6\x9C\xAC", "gru\xC3\x9F \xF0\x9F\x8E\x89"));

TEST(PathTextTest, BytesThatAreNotUtf8AreNoFailure) {
    // Bytes that are not valid UTF-8 must not throw. An empty text must come back empty.
    EXPECT_NO_THROW(PathFromUtf8("kaputt-\xFF\xC3"));
    EXPECT_EQ(Utf8FromPath(PathFromUtf8("")), "");
}

// ---- The loopback listener's waits ----

// A generous bound for something that is already there; reaching it fails the test.
constexpr auto kPatience = std::chrono::milliseconds(testsupport::kPatience);

enum class Peer { None, Connected };

struct AcceptCase {
    const char* name;
    Peer peer;
    bool accepted;
};

class LoopbackAcceptTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(LoopbackAcceptTest, TheWaitEndsWithTheLimitOrAConnectionAndAcceptingNeverBlocks) {
    LoopbackListening listening = ListenOnLoopback();
    // Port 0 would mean no port was bound, and the client would have nowhere to connect.
    ASSERT_NE(listening.port, 0);
    Socket client;
    if (GetParam().peer == Peer::Connected) {
        client = ConnectToLoopback(listening.port);
    }
    // One entry for the listening socket. WaitForSockets sets its ready and failed flags.
    std::array wait{SocketWait{.socket = listening.socket.Handle()}};

    // When no client is expected, the wait is kept to 20 ms so the test does not sit through the
    // full patience.
    const auto error = WaitForSockets(wait, GetParam().accepted ? kPatience : std::chrono::milliseconds(20));
    Accepted accepted = AcceptWaiting(listening.socket.Handle());

    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(wait[0].failed);
    EXPECT_EQ(wait[0].ready, GetParam().accepted);
    // With nothing waiting, AcceptWaiting must return at once, with no connection and no error.
    EXPECT_FALSE(accepted.error) << accepted.error.message();
    EXPECT_EQ(accepted.connection.IsOpen(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Peers, LoopbackAcceptTest,
                         ::testing::Values(AcceptCase{"NoneWithinTheLimit", Peer::None, false},
                                           AcceptCase{"OneWaiting", Peer::Connected, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits (bounded) until the socket has something, then reads what is there.
Transfer ReceiveWhenReady(const Socket& socket, std::span<char> into) {
    // The expectations do not stop the test, so the receive runs even after a failed wait and its
    // result is returned.
    std::array wait{SocketWait{.socket = socket.Handle()}};
    EXPECT_FALSE(WaitForSockets(wait, kPatience));
    EXPECT_TRUE(wait[0].ready);
    return ReceiveSome(socket.Handle(), into);
}

TEST(LoopbackConnectionTest, BytesCrossAndTheEndOfSendingIsSeen) {
    LoopbackListening listening = ListenOnLoopback();
    const Socket client = ConnectToLoopback(listening.port);
    std::array wait{SocketWait{.socket = listening.socket.Handle()}};
    ASSERT_FALSE(WaitForSockets(wait, kPatience));
    const Accepted accepted = AcceptWaiting(listening.socket.Handle());
    ASSERT_TRUE(accepted.connection.IsOpen()) << accepted.error.message();
    std::array<char, 16> received{};

    // Before anything is sent, a receive reports WouldBlock instead of waiting, so the accepted
    // socket does not block.
    EXPECT_EQ(ReceiveSome(accepted.connection.Handle(), received).state, TransferState::WouldBlock);
    const Transfer sent = SendSome(client.Handle(), std::string_view("GET /"));
    ASSERT_EQ(sent.state, TransferState::Moved);
    ASSERT_EQ(sent.count, 5U);
    const Transfer got = ReceiveWhenReady(accepted.connection, received);
    EXPECT_EQ(std::string_view(received.data(), got.count), "GET /");
    // EndSending ends only the client's sending. The receiver then sees PeerClosed rather than
    // WouldBlock.
    EndSending(client.Handle());
    EXPECT_EQ(ReceiveWhenReady(accepted.connection, received).state, TransferState::PeerClosed);
}

// Without care, a send to a peer that has gone raises SIGPIPE on POSIX systems and ends the process.
TEST(LoopbackConnectionTest, SendingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    // The far end is closed first, so sends from near must end in Failed.
    auto [near, far] = ConnectedSocketPair();
    ASSERT_FALSE(far.Close());
    const std::string bytes(64 * 1024, 'x');
    Transfer sent = SendSome(near.Handle(), bytes);
    // The first sends may still succeed while the bytes are being buffered. Up to 101 sends of 64
    // KiB each are tried until one fails. If the process survives, no SIGPIPE ended it.
    for (int attempt = 0; attempt < 100 && sent.state != TransferState::Failed; ++attempt) {
        sent = SendSome(near.Handle(), bytes);
    }

    EXPECT_EQ(sent.state, TransferState::Failed);
    EXPECT_TRUE(sent.error);
}

TEST(LoopbackConnectionTest, ASocketPairWakesAWaitAcrossItsEnds) {
    const auto [readEnd, writeEnd] = ConnectedSocketPair();
    std::array wait{SocketWait{.socket = readEnd.Handle()}};
    // A limit of zero only polls: with nothing sent yet, the socket must not be ready.
    ASSERT_FALSE(WaitForSockets(wait, std::chrono::milliseconds(0)));
    EXPECT_FALSE(wait[0].ready);

    ASSERT_EQ(SendSome(writeEnd.Handle(), std::string_view("!")).state, TransferState::Moved);

    ASSERT_FALSE(WaitForSockets(wait, kPatience));
    EXPECT_TRUE(wait[0].ready);
}

TEST(LoopbackConnectionTest, ClosingTwiceIsHarmlessAndAClosedSocketHasNoHandle) {
    auto [first, second] = ConnectedSocketPair();
    EXPECT_FALSE(first.Close());
    // A second Close must also report no error.
    EXPECT_FALSE(first.Close());
    EXPECT_FALSE(first.IsOpen());
    Socket moved = std::move(second);
    // A moved-from socket no longer counts as open.
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(moved.IsOpen());
}

// Without waiting: what the socket has received so far.
TransferState ReceivedSoFar(const Socket& socket) {
    std::array<char, 16> received{};
    return ReceiveSome(socket.Handle(), received).state;
}

TEST(LoopbackConnectionTest, AMoveHandsTheSocketOverAndAssigningClosesTheOneHeldBefore) {
    auto [first, firstPeer] = ConnectedSocketPair();
    auto [second, secondPeer] = ConnectedSocketPair();
    const SocketHandle secondHandle = second.Handle();
    std::array<char, 16> received{};

    Socket moved = std::move(second);
    // A byte sent through moved arrives at secondPeer, so the move carried the live connection
    // over.
    ASSERT_EQ(SendSome(moved.Handle(), std::string_view("!")).state, TransferState::Moved);
    EXPECT_EQ(ReceiveWhenReady(secondPeer, received).state, TransferState::Moved);
    // Assigning over first closes the socket it held, which firstPeer then sees as PeerClosed.
    first = std::move(moved);

    EXPECT_EQ(ReceiveWhenReady(firstPeer, received).state, TransferState::PeerClosed);
    EXPECT_FALSE(moved.IsOpen());
    EXPECT_EQ(first.Handle(), secondHandle);
    // WouldBlock rather than PeerClosed: the socket moved into first was not closed by the
    // assignment.
    EXPECT_EQ(ReceivedSoFar(secondPeer), TransferState::WouldBlock);
}

TEST(LoopbackConnectionTest, ASocketIsClosedOnceThoughItsHandleIsGivenOutAgain) {
    auto [closedEarly, peer] = ConnectedSocketPair();
    std::optional<Socket> owner(std::move(closedEarly));
    // Once closed here, the socket's handle number may be given to the next pair made.
    EXPECT_FALSE(owner->Close());
    std::array<char, 16> received{};
    EXPECT_EQ(ReceiveWhenReady(peer, received).state, TransferState::PeerClosed);

    // The system may give the closed handle's number to one of these; the owner must not close it.
    auto [next, nextPeer] = ConnectedSocketPair();
    // Destroying the owner must not close its old number again, which could now belong to next or
    // nextPeer.
    owner.reset();

    ASSERT_EQ(SendSome(next.Handle(), std::string_view("!")).state, TransferState::Moved);
    EXPECT_EQ(ReceiveWhenReady(nextPeer, received).state, TransferState::Moved);
    // Bytes are sent in both directions, so both ends of the new pair are shown to be still open.
    ASSERT_EQ(SendSome(nextPeer.Handle(), std::string_view("!")).state, TransferState::Moved);
    EXPECT_EQ(ReceiveWhenReady(next, received).state, TransferState::Moved);
}

} // namespace
} // namespace launcher::platform
