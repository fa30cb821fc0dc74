/*
 * Tests ExtractZipArchive, from memory and from a file, against hostile, damaged, oversized and
 * well-formed archives. Refused archives are built as data, either through testkit's writers or
 * piece by piece with PiecedArchive so that central directories and end records can be placed,
 * repeated or falsified byte by byte. They then go through loops that require an ArchiveError with
 * the expected message and a sandbox left as it was. Success cases check the written tree, names,
 * permissions and handling of symbolic links. The free-space case runs in a forked child with a
 * private tmpfs mount and sends its verdict back through a pipe.
 */
#include "common/ZipExtraction.h"

#include "testkit/FileSystemProbes.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipWriter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testkit::Entries;
using testkit::FileSizeLimit;
using testkit::MakeZipArchive;
using testkit::ReadWholeFile;
using testkit::TempFolder;
using testkit::ZipEntrySpec;
using Names = std::set<std::string>;

// POSIX file-type bits of a regular file and of a symbolic link. Or-ed with permission bits they
// form an entry's recorded Unix mode; kFile alone records a file with no permission bits.
constexpr unsigned kFile = 0100000;
constexpr unsigned kSymbolicLink = 0120000;

// Text that deflate cannot shrink much, so the archive is mostly this entry's data.
std::string Incompressible(std::size_t size) {
    // The uint32_t state wraps modulo 2^32 at each multiply-and-add step, and each character takes
    // bits 16 to 23 of the new state. The output is therefore fixed: two calls with one size give
    // equal text.
    std::string text(size, '\0');
    std::uint32_t state = 12345;
    std::generate(text.begin(), text.end(), [&state] {
        state = state * 1103515245 + 12345;
        return static_cast<char>(state >> 16);
    });
    return text;
}

// Copies each char into a std::byte one for one, so embedded NULs are kept; used both to search
// archives and to pass arbitrary text as an archive.
std::vector<std::byte> Bytes(std::string_view text) {
    std::vector<std::byte> bytes(text.size());
    std::transform(text.begin(), text.end(), bytes.begin(), [](char c) { return std::byte(c); });
    return bytes;
}

// Drops the last removed bytes; removed must not exceed the size. Truncated(good, 30) loses the
// archive's last 30 bytes, while Truncated(good, good.size() - 100) keeps only its first 100.
std::vector<std::byte> Truncated(std::vector<std::byte> bytes, std::size_t removed) {
    bytes.resize(bytes.size() - removed);
    return bytes;
}

// Inverts every bit of the byte at offset at. at() throws std::out_of_range when at is past the
// end, so a search in LastOffsetOf that found nothing fails loudly here.
std::vector<std::byte> Flipped(std::vector<std::byte> bytes, std::size_t at) {
    bytes.at(at) ^= std::byte{0xFF};
    return bytes;
}

// The offset of the last copy of text in bytes: for an entry's name, the one in the central directory.
std::size_t LastOffsetOf(const std::vector<std::byte>& bytes, std::string_view text) {
    // std::find_end returns the end iterator when text is absent, so the result is then
    // bytes.size(), one past the last valid offset.
    const auto needle = Bytes(text);
    const auto found = std::find_end(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    return static_cast<std::size_t>(found - bytes.begin());
}

// The first entry is harmless: an archive refused for a later entry must not have written it.
std::vector<std::byte> AfterAHarmlessEntry(ZipEntrySpec hostile) {
    return MakeZipArchive({{"first.txt", "first", std::nullopt}, std::move(hostile)});
}

// One refused archive: a label for failure output, the bytes, and text that the error message must
// contain.
struct RefusedArchive {
    std::string what;
    std::vector<std::byte> archive;
    std::string message;
};

// Built per sandbox because the absolute entry name and the symbolic link's target embed the
// sandbox's path; no other case depends on it. good holds a tiny first entry and 64 KiB of
// incompressible data, so each damaged variant differs only in where it breaks.
std::vector<RefusedArchive> RefusedArchives(const fs::path& sandbox) {
    // An absolute name that would land beside the target, inside the sandbox, if it were honoured.
    const std::string absolute = (sandbox / "escaped").string();
    const auto invalid = [](const std::string& name) {
        return "Ungültiger Eintrag '" + name + "' im Archiv";
    };
    const std::string damaged = "Das Archiv ist beschädigt: ";

    const auto good = MakeZipArchive(
        {{"first.txt", "first", std::nullopt}, {"second.bin", Incompressible(64 * 1024), std::nullopt}});
    // The expected messages show how names are reported: a NUL byte as a blank, a line break as
    // '?'. Flipping the byte at good.size() / 2 lands in second.bin's data, since its 65,536
    // barely compressed bytes fill nearly the whole archive, so that message must name the entry.
    return {
        {"climbing", AfterAHarmlessEntry({"../escaped", "x", std::nullopt}), invalid("../escaped")},
        {"climbing from a folder", AfterAHarmlessEntry({"a/../../escaped", "x", std::nullopt}),
         invalid("a/../../escaped")},
        {"climbing with backslashes", AfterAHarmlessEntry({"a\\..\\..\\escaped", "x", std::nullopt}),
         invalid("a\\..\\..\\escaped")},
        {"climbing folder", AfterAHarmlessEntry({"../escaped/", "", std::nullopt}), invalid("../escaped/")},
        {"absolute", AfterAHarmlessEntry({absolute, "x", std::nullopt}), invalid(absolute)},
        {"absolute with a backslash", AfterAHarmlessEntry({"\\escaped", "x", std::nullopt}),
         invalid("\\escaped")},
        {"empty name", AfterAHarmlessEntry({"", "x", std::nullopt}), invalid("")},
        {"drive letter", AfterAHarmlessEntry({"C:escaped", "x", std::nullopt}), invalid("C:escaped")},
        {"drive letter and backslash", AfterAHarmlessEntry({"c:\\escaped", "x", std::nullopt}),
         invalid("c:\\escaped")},
        {"a file named like its folder", AfterAHarmlessEntry({"a/.", "x", std::nullopt}), invalid("a/.")},
        {"NUL byte", AfterAHarmlessEntry({std::string("name\0.txt", 9), "x", std::nullopt}),
         invalid("name .txt")},
        {"line break shown masked", AfterAHarmlessEntry({"line\nbreak/../../x", "x", std::nullopt}),
         invalid("line?break/../../x")},
        {"folder holding data", AfterAHarmlessEntry({"folder/", "data", std::nullopt}),
         invalid("folder/") + ": ein Ordner mit Inhalt"},
        {"symbolic link", AfterAHarmlessEntry({"link", sandbox.string(), kSymbolicLink | 0777}),
         invalid("link") + ": eine symbolische Verknüpfung"},
        {"file where a folder is needed",
         MakeZipArchive({{"first.txt", "first", std::nullopt},
                         {"a", "file", std::nullopt},
                         {"a/b.txt", "x", std::nullopt}}),
         invalid("a")},
        {"truncated", Truncated(good, 30), damaged},
        {"central directory cut off", Truncated(good, good.size() - 100), damaged},
        {"central directory signature damaged", Flipped(good, LastOffsetOf(good, "PK\x01\x02")), damaged},
        {"data of the second entry damaged", Flipped(good, good.size() / 2),
         damaged + "Eintrag 'second.bin'"},
        {"not a ZIP archive", Bytes("<html><body>Not Found</body></html>"), damaged},
        {"no bytes at all", {}, damaged},
    };
}

TEST(ZipExtractionRefusal, HostileOrDamagedArchiveChangesNothingOnDisk) {
    // The list is built once with a dummy path only to count it. Each iteration rebuilds it for
    // its own sandbox and takes one case, since two cases depend on that path.
    const std::size_t caseCount = RefusedArchives("/").size();
    // Each case runs twice: into a target that already holds a file, which must stay as it was,
    // and into one that does not exist, which must not even be created.
    for (const bool folderExists : {true, false}) {
        for (std::size_t index = 0; index < caseCount; ++index) {
            const TempFolder sandbox;
            const auto refused = RefusedArchives(sandbox.Path()).at(index);
            const auto target = sandbox / "game";
            if (folderExists) {
                sandbox.WriteFile("game/keep.txt", "old");
            }
            const std::string label = refused.what + (folderExists ? ", existing folder" : ", new folder");

            try {
                ExtractZipArchive(refused.archive, target);
                ADD_FAILURE() << label << ": extracted";
            } catch (const ArchiveError& error) {
                // Only a substring is required here, so the message may carry detail beyond the
                // expected part.
                EXPECT_THAT(error.what(), HasSubstr(refused.message)) << label;
            }

            // The sandbox may hold nothing but game: no entry escaped beside the target, and a
            // refused archive created no folder.
            EXPECT_EQ(Entries(sandbox.Path()), folderExists ? Names{"game"} : Names{}) << label;
            if (folderExists) {
                EXPECT_EQ(Entries(target), Names{"keep.txt"}) << label;
                EXPECT_EQ(sandbox.ReadFile("game/keep.txt"), "old") << label;
            }
        }
    }
}

// Several central-directory records that point at the data of one stored entry.
std::vector<std::byte> RecordsSharingOneEntry() {
    // All three records give local-header offset 0, so unpacking would write the one stored entry
    // under three names.
    return testkit::MakeRawZipArchive(
        testkit::StoredLocalEntry("a.txt", "shared"),
        {{"a.txt", 0, "shared"}, {"b.txt", 0, "shared"}, {"c.txt", 0, "shared"}});
}

// A whole entry hidden inside the stored data of another, each named by a record of its own.
std::vector<std::byte> EntryInsideAnother() {
    const std::string inner = testkit::StoredLocalEntry("inner.txt", "inner");
    const std::string outerData = inner + "tail";
    const std::string outer = testkit::StoredLocalEntry("outer.bin", outerData);
    // outer's length minus its data's length is the length of outer's local header, which is where
    // its data and so inner's local header begin. The inner record points there, so its bytes lie
    // inside outer's.
    const std::uint64_t innerOffset = outer.size() - outerData.size();
    return testkit::MakeRawZipArchive(outer,
                                      {{"outer.bin", 0, outerData}, {"inner.txt", innerOffset, "inner"}});
}

std::vector<std::byte> EmptyEntries(std::size_t count) {
    std::string localPart;
    std::vector<testkit::CentralRecord> records;
    records.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        const std::string name = "e/" + std::to_string(index);
        // Each record's offset is the local part's length before its own entry is appended, so
        // every record points at its header. With count 100,001 this is one entry past the default
        // count bound named in the expected message.
        records.push_back({name, localPart.size(), ""});
        localPart += testkit::StoredLocalEntry(name, "");
    }
    return testkit::MakeRawZipArchive(localPart, records);
}

// One archive that must be refused, the limits passed to the extraction (empty braces give the
// defaults), and the exact message expected.
struct BoundCase {
    std::string what;
    std::vector<std::byte> archive;
    ArchiveLimits limits;
    std::string message;
};

// Refused with exactly the case's message, into a new folder and into one that holds a file: nothing
// is written, the folder is not even created.
void ExpectRefusedBeforeTheFirstWrite(const BoundCase& testCase) {
    for (const bool folderExists : {true, false}) {
        const TempFolder sandbox;
        const auto target = sandbox / "game";
        if (folderExists) {
            sandbox.WriteFile("game/keep.txt", "old");
        }
        const std::string label = testCase.what + (folderExists ? ", existing folder" : ", new folder");

        try {
            ExtractZipArchive(testCase.archive, target, testCase.limits);
            ADD_FAILURE() << label << ": extracted";
        } catch (const ArchiveError& error) {
            // EXPECT_EQ rather than a substring match: the whole message, names and numbers
            // included, is pinned.
            EXPECT_EQ(error.what(), testCase.message) << label;
        }

        EXPECT_EQ(Entries(sandbox.Path()), folderExists ? Names{"game"} : Names{}) << label;
        if (folderExists) {
            EXPECT_EQ(Entries(target), Names{"keep.txt"}) << label;
        }
    }
}

// Each case trips one bound while the others hold. In the last, two 600 KiB entries unpack to
// 1,228,800 bytes, about 1.17 MiB, shown rounded as 1,2 MiB against the 1 MiB total bound; two
// entries stay under the count of 10, and incompressible data hardly expands.
TEST(ZipExtractionBounds, AnArchiveBeyondABoundIsRefusedBeforeTheFirstWrite) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const std::string refused = "Das Archiv wird nicht entpackt: ";
    // Deflate shrinks zeros a little more than 1,000 times; text of a small alphabet far less.
    const std::vector<BoundCase> cases = {
        {"records sharing one entry's data",
         RecordsSharingOneEntry(),
         {},
         refused + "die Einträge 'a.txt' und 'b.txt' teilen sich ihre Daten"},
        {"an entry inside another's data",
         EntryInsideAnother(),
         {},
         refused + "die Einträge 'outer.bin' und 'inner.txt' teilen sich ihre Daten"},
        {"an entry expanding more than a thousand times",
         AfterAHarmlessEntry({"bomb.bin", std::string(10 * kMiB, '\0'), std::nullopt}),
         {},
         refused + "der Eintrag 'bomb.bin' wächst beim Entpacken auf mehr als das 1.000-Fache"},
        {"more entries than allowed",
         EmptyEntries(100'001),
         {},
         refused + "es hat mehr als 100.000 Einträge"},
        {"more bytes than allowed in all",
         MakeZipArchive({{"a.bin", Incompressible(600 * 1024), std::nullopt},
                         {"b.bin", Incompressible(600 * 1024), std::nullopt}}),
         {.maximumTotalSize = kMiB, .maximumEntryCount = 10, .maximumExpansion = 1'000},
         refused + "es entpackt zu 1,2 MiB, erlaubt sind höchstens 1,0 MiB"},
    };
    for (const auto& testCase : cases) {
        ExpectRefusedBeforeTheFirstWrite(testCase);
    }
}

// An archive put together piece by piece, each piece where the ones before it end.
class PiecedArchive {
public:
    // Where piece begins in the archive.
    std::uint64_t Add(const std::string& piece) {
        // The offset is read before appending, so it is where the piece starts; Add("") thus
        // returns the current end without changing the archive.
        const std::uint64_t at = text_.size();
        text_ += piece;
        return at;
    }
    std::vector<std::byte> Bytes() const { return testkit::AsBytes(text_); }

private:
    // The whole archive so far; Add only appends, so offsets handed out earlier stay valid.
    std::string text_;
};

using testkit::CentralRecord;
using testkit::DirectoryFields;
using Records = std::vector<CentralRecord>;

// A directory of the records, put into an archive: what an end record says of it.
DirectoryFields AddDirectory(PiecedArchive& archive, const Records& records) {
    // The directory is appended at the archive's current end. That offset is returned as the third
    // field, with the record count and the directory's length, ready for an end record.
    const std::string directory = testkit::CentralDirectoryOf(records);
    return {records.size(), directory.size(), archive.Add(directory)};
}

// Entries stored each inside the data of the one before, from at on: the innermost data is written
// once per entry. The records match their local headers, so libzip finds the directory consistent.
std::pair<std::string, Records> NestedEntries(std::uint64_t at, std::size_t count, const std::string& data) {
    // names and contents are filled from the last entry back, since each entry's data is the
    // complete local entry of the next one; the innermost gets data. count must be at least 1.
    std::vector<std::string> names(count);
    std::vector<std::string> contents(count);
    for (std::size_t index = count; index-- > 0;) {
        names[index] = "nested-" + std::to_string(index) + ".bin";
        contents[index] =
            index + 1 == count ? data : testkit::StoredLocalEntry(names[index + 1], contents[index + 1]);
    }
    Records records;
    // Entry index's data begins right after its own local header, so each following record's
    // offset grows by one header's length, the size of StoredLocalEntry with empty data. With at =
    // 100 and 40-byte headers the records would give 100, 140, 180 and so on.
    for (std::size_t index = 0; index < count; ++index) {
        records.push_back({names[index], at, contents[index]});
        at += testkit::StoredLocalEntry(names[index], "").size();
    }
    // Only the outermost local entry is returned; the others are already inside its data.
    return {testkit::StoredLocalEntry(names[0], contents[0]), records};
}

// Local entries that several directories point into. The "shared" records all name the data of one
// large entry, and the "nested" ones entries stored inside one another: unpacking either writes their
// data many times over. The "harmless" records name small entries of their own; their names do not
// match their local headers, so libzip finds that directory inconsistent.
struct Directories {
    // Number of records in each of the three directories.
    static constexpr std::size_t kRecords = 8;
    std::string localPart;
    Records shared;
    Records nested;
    Records harmless;
};

// Lays out the large entry at offset 0, then the nested chain, then eight small entries, keeping
// each record's offset equal to the local part's length when its target was appended.
Directories DirectoriesOverOneLocalPart() {
    const std::string large = Incompressible(64 * 1024);
    Directories directories{testkit::StoredLocalEntry("large.bin", large), {}, {}, {}};
    for (std::size_t index = 0; index < Directories::kRecords; ++index) {
        directories.shared.push_back({"shared-" + std::to_string(index) + ".bin", 0, large});
    }
    auto [nestedPart, nested] = NestedEntries(directories.localPart.size(), Directories::kRecords, large);
    directories.localPart += nestedPart;
    directories.nested = std::move(nested);
    for (std::size_t index = 0; index < Directories::kRecords; ++index) {
        const std::string number = std::to_string(index);
        // The record's name starts with harmless- while the local header written next says small-,
        // the mismatch the struct's comment relies on.
        directories.harmless.push_back({"harmless-" + number + ".txt", directories.localPart.size(), number});
        directories.localPart += testkit::StoredLocalEntry("small-" + number + ".txt", number);
    }
    return directories;
}

// What becomes of an end record, given the fields of its directory.
using EndRecordOf = std::function<std::string(DirectoryFields)>;

// Leaves the end record as its directory's fields make it.
std::string AsTheyAre(DirectoryFields fields) {
    return testkit::EndRecord(fields);
}

// An end record with one of its two-byte fields set to value.
EndRecordOf WithField(std::size_t field, std::uint16_t value) {
    // Writes value little-endian into the two bytes at offset field of the finished record; at()
    // throws if field + 1 lies beyond it.
    return [field, value](DirectoryFields fields) {
        std::string record = testkit::EndRecord(fields);
        record.at(field) = static_cast<char>(value & 0xFF);
        record.at(field + 1) = static_cast<char>(value >> 8);
        return record;
    };
}

// Byte offsets within the end record of the disk number, of the count of records on this disk and
// of the comment length.
constexpr std::size_t kDiskField = 4;
constexpr std::size_t kCountOnThisDiskField = 8;
constexpr std::size_t kCommentLengthField = 20;

// The local part, then two directories, each followed by its end record.
std::vector<std::byte> TwoEndRecords(const Directories& directories, Records Directories::*first,
                                     Records Directories::*last,
                                     const EndRecordOf& lastEndRecord = AsTheyAre) {
    // Order: local part, first directory, its end record, second directory, its end record.
    // AddDirectory runs before the enclosing Add, so each directory precedes its end record, whose
    // fields hold the directory's true offset. Only the last end record goes through
    // lastEndRecord.
    PiecedArchive archive;
    archive.Add(directories.localPart);
    archive.Add(testkit::EndRecord(AddDirectory(archive, directories.*first)));
    archive.Add(lastEndRecord(AddDirectory(archive, directories.*last)));
    return archive.Bytes();
}

// One classic end record naming the harmless directory, after a ZIP64 end record naming the shared one.
std::vector<std::byte> Zip64EndRecordNamingAnotherDirectory(const Directories& directories) {
    PiecedArchive archive;
    archive.Add(directories.localPart);
    const auto shared = AddDirectory(archive, directories.shared);
    const auto harmless = AddDirectory(archive, directories.harmless);
    // Add("") yields the offset at which the ZIP64 end record is about to be placed, without
    // adding bytes.
    archive.Add(testkit::Zip64EndRecord(shared, archive.Add("")));
    // The classic end record truthfully names the harmless directory, while the ZIP64 one before
    // it names the shared directory.
    archive.Add(testkit::EndRecord(harmless));
    return archive.Bytes();
}

// An end record of no entries, then the one of the harmless directory.
std::vector<std::byte> EmptyEndRecordBeforeTheDirectory(const Directories& directories) {
    PiecedArchive archive;
    archive.Add(directories.localPart);
    const auto harmless = AddDirectory(archive, directories.harmless);
    // A record of all-zero fields: no entries and no directory.
    archive.Add(testkit::EndRecord({}));
    archive.Add(testkit::EndRecord(harmless));
    return archive.Bytes();
}

// Stored entries named as listed, with their local headers, and the records that name them.
struct Stored {
    std::string localPart;
    Records records;
};

// Each record's offset is the local part's length before its entry is appended; the zip64 flag
// goes to both the record and its local header.
Stored StoredEntries(const std::vector<std::pair<std::string, std::string>>& entries, bool zip64 = false) {
    Stored stored;
    for (const auto& [name, data] : entries) {
        stored.records.push_back({name, stored.localPart.size(), data, zip64});
        stored.localPart += testkit::StoredLocalEntry(name, data, zip64);
    }
    return stored;
}

// What an end record says of its directory, given the directory's own fields.
using Said = std::function<DirectoryFields(DirectoryFields)>;

// The end record says what the directory truly is.
DirectoryFields Truly(DirectoryFields fields) {
    return fields;
}

// The entries' directory and its end record.
std::vector<std::byte> WithEndRecord(const Stored& stored, const Said& said,
                                     const std::string& comment = {}) {
    // The directory lands right after the local part and the end record right after the directory;
    // said may change the fields the end record states, and comment is handed to the end record.
    PiecedArchive archive;
    archive.Add(stored.localPart);
    archive.Add(testkit::EndRecord(said(AddDirectory(archive, stored.records)), comment));
    return archive.Bytes();
}

// A ZIP64 end record with the directory's own fields, then the classic one.
std::vector<std::byte> WithZip64EndRecord(const Stored& stored, const Said& classicSays) {
    PiecedArchive archive;
    archive.Add(stored.localPart);
    const auto fields = AddDirectory(archive, stored.records);
    // The ZIP64 end record holds the true fields; only the classic one after it goes through
    // classicSays.
    archive.Add(testkit::Zip64EndRecord(fields, archive.Add("")));
    archive.Add(testkit::EndRecord(classicSays(fields)));
    return archive.Bytes();
}

// More than 65,535 folders behind a classic end record that counts them as Info-ZIP once did: the
// number of records modulo 65,536.
std::vector<std::byte> RecordsCountedModulo65536() {
    // index runs from 0 through 0x10000, giving 65,537 folders; the end record then claims 65,537
    // % 65,536 = 1 record.
    std::vector<std::pair<std::string, std::string>> folders;
    for (std::size_t index = 0; index <= 0x10000; ++index) {
        folders.emplace_back("d/" + std::to_string(index) + "/", "");
    }
    return WithEndRecord(StoredEntries(folders), [](DirectoryFields fields) {
        fields.count %= 0x10000;
        return fields;
    });
}

// Prefix of messages for archives refused by a bound or check.
const std::string kRefused = "Das Archiv wird nicht entpackt: ";
// Prefix of messages for archives found damaged.
const std::string kDamaged = "Das Archiv ist beschädigt: ";

// Builds the exact message for two entries found to share data, first and second in the order the
// message names them.
std::string SharingData(const std::string& first, const std::string& second) {
    return kRefused + "die Einträge '" + first + "' und '" + second + "' teilen sich ihre Daten";
}

TEST(ZipExtractionDirectories, RecordsSharingDataAreRefusedWhenALaterEndRecordNamesHarmlessOnes) {
    // The shared directory comes first, the harmless one last; only the last end record is
    // changed, so that libzip passes over it.
    const auto directories = DirectoriesOverOneLocalPart();
    // libzip passes over an end record whose count on this disk differs from its count in all.
    const auto archive = TwoEndRecords(directories, &Directories::shared, &Directories::harmless,
                                       WithField(kCountOnThisDiskField, 0));
    // What an extraction writes is what libzip lists: the records of the first end record.
    const auto listed = testkit::NamesListedByLibzip(archive);
    // These assertions fix the premise: libzip lists the shared records, so the refusal below
    // covers the records an extraction would write.
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), Directories::kRecords);
    ASSERT_EQ(listed->front(), "shared-0.bin");

    // The refusal names shared-0.bin and shared-1.bin, the first two of eight records pointing at
    // offset 0.
    ExpectRefusedBeforeTheFirstWrite(
        {"records sharing data, then an end record of other records on this disk",
         archive,
         {},
         SharingData("shared-0.bin", "shared-1.bin")});
}

TEST(ZipExtractionDirectories, AnArchiveWhoseDirectoriesDisagreeIsRefusedBeforeTheFirstWrite) {
    const std::string disagreeing =
        kDamaged + "es nennt mehrere Inhaltsverzeichnisse, die sich widersprechen";
    const std::string zip64Disagrees = kDamaged + "sein ZIP64-Endeintrag widerspricht dem gewöhnlichen";
    const std::string inconsistent = kDamaged + "seine Angaben widersprechen sich";
    const std::string sharing = SharingData("shared-0.bin", "shared-1.bin");
    const auto directories = DirectoriesOverOneLocalPart();
    const auto twoFiles = StoredEntries({{"a.txt", "a"}, {"b.txt", "b"}});
    const auto sharedThenHarmless = [&directories](const EndRecordOf& lastEndRecord) {
        return TwoEndRecords(directories, &Directories::shared, &Directories::harmless, lastEndRecord);
    };
    // The first three cases spoil only the last end record, each so that it cannot stand, so the
    // first directory counts and its sharing is refused. The others pair end records that can each
    // stand but disagree, or give an end record whose count or size does not fit its directory.
    const std::vector<BoundCase> cases = {
        {"records sharing data, then an end record on another disk",
         sharedThenHarmless(WithField(kDiskField, 1)),
         {},
         sharing},
        {"records sharing data, then an end record whose comment runs past the end",
         sharedThenHarmless(WithField(kCommentLengthField, 100)),
         {},
         sharing},
        {"records sharing data, then an end record whose directory runs past it",
         sharedThenHarmless([](DirectoryFields fields) {
             fields.size += 1000;
             return testkit::EndRecord(fields);
         }),
         {},
         sharing},
        {"nested records, then harmless ones, each with an end record",
         TwoEndRecords(directories, &Directories::nested, &Directories::harmless),
         {},
         disagreeing},
        {"harmless records, then nested ones, each with an end record",
         TwoEndRecords(directories, &Directories::harmless, &Directories::nested),
         {},
         disagreeing},
        {"a ZIP64 end record naming another directory than the classic one",
         Zip64EndRecordNamingAnotherDirectory(directories),
         {},
         zip64Disagrees},
        {"a ZIP64 end record counting other records than the classic one",
         WithZip64EndRecord(twoFiles,
                            [](DirectoryFields fields) {
                                // Two files, but the classic end record counts one.
                                --fields.count;
                                return fields;
                            }),
         {},
         zip64Disagrees},
        {"a ZIP64 end record giving the directory another size than the classic one",
         WithZip64EndRecord(twoFiles,
                            [](DirectoryFields fields) {
                                // The classic end record claims one byte more than the directory
                                // holds.
                                ++fields.size;
                                return fields;
                            }),
         {},
         zip64Disagrees},
        {"an end record of no entries before the one of the directory",
         EmptyEndRecordBeforeTheDirectory(directories),
         {},
         inconsistent},
        {"an end record counting the records modulo 65,536", RecordsCountedModulo65536(), {}, inconsistent},
        {"an end record whose size falls short of its directory",
         WithEndRecord(twoFiles,
                       [](DirectoryFields fields) {
                           // One byte short: the stated directory ends inside its last record.
                           --fields.size;
                           return fields;
                       }),
         {},
         inconsistent},
    };
    for (const auto& testCase : cases) {
        ExpectRefusedBeforeTheFirstWrite(testCase);
    }
}

// A well-formed archive and the names expected at the top of the target; cases that add no entry
// of their own keep the default, a.txt and the folder sub.
struct WellFormedCase {
    std::string what;
    std::vector<std::byte> archive;
    Names topLevel = {"a.txt", "sub"};
};

TEST(ZipExtractionDirectories, WellFormedDirectoriesOfEveryKindUnpack) {
    const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "a"}, {"sub/b.txt", "bb"}};
    const auto stored = StoredEntries(files);
    // Every field of the classic end record at its largest value, which the ZIP64 format uses to
    // send readers to the ZIP64 end record.
    const auto saturated = [](DirectoryFields) { return DirectoryFields{0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF}; };
    const auto zip64 = StoredEntries(files, true);
    // A byte-for-byte copy of stored's true end record: two records, the directory's length, and
    // the offset right after the local part, where WithEndRecord places the directory. Put in the
    // comment, it forms a second end record after the real one.
    const std::string endRecordCopy = testkit::EndRecord(
        {files.size(), testkit::CentralDirectoryOf(stored.records).size(), stored.localPart.size()});
    // An entry whose data is an empty archive's end record, so a scan for end records meets one
    // inside stored data.
    const auto holdingAnEmptyArchive =
        StoredEntries({{"empty.zip", testkit::EndRecord({})}, files[0], files[1]});
    const std::vector<WellFormedCase> cases = {
        {"a comment", WithEndRecord(stored, Truly, "Varnholm, Ausgabe 2024")},
        {"a comment holding the end record's signature",
         WithEndRecord(stored, Truly, "PK\x05\x06 steht hier nur als Text, ohne Verzeichnis")},
        {"a comment holding a copy of the end record", WithEndRecord(stored, Truly, endRecordCopy)},
        {"ZIP64 records and end records", testkit::MakeRawZipArchive(zip64.localPart, zip64.records)},
        {"a ZIP64 end record behind a classic one whose fields are all saturated",
         WithZip64EndRecord(stored, saturated)},
        {"a stored entry holding an empty archive",
         WithEndRecord(holdingAnEmptyArchive, Truly),
         {"empty.zip", "a.txt", "sub"}},
    };
    // Each case must extract without ArchiveError; if one fails, the failure is recorded and the
    // next case runs, as there is nothing to inspect.
    for (const auto& testCase : cases) {
        const TempFolder sandbox;
        try {
            ExtractZipArchive(testCase.archive, sandbox / "game");
        } catch (const ArchiveError& error) {
            ADD_FAILURE() << testCase.what << ": " << error.what();
            continue;
        }

        // Both files must hold their data in every case, whatever else the archive carries.
        for (const auto& [name, data] : files) {
            EXPECT_EQ(ReadWholeFile(sandbox / "game" / name), data) << testCase.what;
        }
        EXPECT_EQ(Entries(sandbox / "game"), testCase.topLevel) << testCase.what;
    }
}

// Exit code of a child that could not set up its small file system.
constexpr int kCannotMount = 77;

// Runs body in a child process with a mount namespace of its own, in which folder is a fresh file
// system of the given size; the mount vanishes with the child. body returns what went wrong, or empty
// text. Nothing when this system lets no test mount a file system.
std::optional<std::string> InSmallFileSystem(const fs::path& folder, std::uint64_t size,
                                             const std::function<std::string()>& body) {
#ifdef _WIN32
    // Windows gives no process a file system of its own to fill.
    static_cast<void>(folder);
    static_cast<void>(size);
    static_cast<void>(body);
    // No verdict, so the caller skips the test.
    return std::nullopt;
#else
    using platform::Descriptor;
    // Pipe carrying the child's verdict text to the parent.
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return "no pipe";
    }
    Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);
    // After fork the child has copies of both descriptors; it only writes and leaves by _exit,
    // while the parent only reads.
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string options = "size=" + std::to_string(size);
        // A new mount namespace, then every mount below / made private recursively, so the tmpfs
        // mounted next at folder does not propagate back to the parent's namespace; size= caps it
        // at size bytes. Any failing step ends the child with kCannotMount.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ::_exit(kCannotMount);
        }
        std::string verdict;
        try {
            // body runs inside the namespace and sees folder as the small file system; an
            // exception becomes the verdict instead of escaping the child.
            verdict = body();
        } catch (const std::exception& error) {
            verdict = std::string("unexpected failure: ") + error.what();
        }
        // A verdict written short counts as failure. _exit, not return or exit, keeps the child
        // from unwinding into the test's stack, running destructors or exit handlers in its copy
        // of the process.
        const bool written =
            ::write(writing.get(), verdict.data(), verdict.size()) == static_cast<ssize_t>(verdict.size());
        ::_exit(written ? 0 : 1);
    }
    // The parent drops its write end so that read returns 0 once the child's copy closes at exit;
    // otherwise the loop below would wait forever.
    writing.Close();
    std::string verdict;
    std::array<char, 4096> chunk{};
    // Reading to end of file before waitpid lets a verdict larger than the pipe's buffer drain;
    // waiting first could leave the child blocked in write.
    for (ssize_t count = 0; (count = ::read(reading.get(), chunk.data(), chunk.size())) > 0;) {
        verdict.append(chunk.data(), static_cast<std::size_t>(count));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 77 means no namespace or mount was possible here, which the caller turns into a
    // skip rather than a failure.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) {
        return std::nullopt;
    }
    // A signal, or any other nonzero exit such as an incomplete write, keeps the text that arrived
    // and marks it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return verdict + " (the child ended badly)";
    }
    return verdict;
#endif
}

TEST(ZipExtractionBounds, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeTheFirstWrite) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const TempFolder sandbox;
    const auto small = sandbox / "small";
    fs::create_directories(small);
    // 5 MiB of incompressible data cannot fit in the 4 MiB file system mounted below, while 1 MiB
    // can.
    const auto tooLarge = AfterAHarmlessEntry({"large.bin", Incompressible(5 * kMiB), std::nullopt});
    const auto fitting = MakeZipArchive({{"fits.bin", Incompressible(kMiB), std::nullopt}});

    const auto verdict = InSmallFileSystem(small, 4 * kMiB, [&]() -> std::string {
        // Both a target that must be created and the mount point itself are tried; each must be
        // refused with a message naming that target, and nothing may appear in the fresh file
        // system.
        for (const auto& target : {small / "game", small}) {
            try {
                ExtractZipArchive(tooLarge, target);
                return "extracted into " + target.string();
            } catch (const ArchiveError& error) {
                const std::string expected =
                    "Das Archiv wird nicht entpackt: es entpackt zu 5,0 MiB, auf dem "
                    "Laufwerk von '" +
                    target.string() + "' sind nur ";
                // Only the start is compared, since the free space reported after it depends on
                // the file system.
                if (!std::string_view(error.what()).starts_with(expected)) {
                    return std::string("refused with: ") + error.what();
                }
            }
            if (!Entries(small).empty()) {
                return "written before the refusal into " + target.string();
            }
        }
        // Run last, the fitting archive shows that the free-space check does not refuse an archive
        // that fits.
        ExtractZipArchive(fitting, small / "game");
        return Entries(small / "game") == Names{"fits.bin"} ? "" : "the fitting archive did not extract";
    });

    // Nothing came back: the child could not mount, or the platform is Windows, so the test is
    // skipped.
    if (!verdict) {
        GTEST_SKIP() << "no file system of its own can be mounted here";
    }
    EXPECT_EQ(*verdict, "");
}

TEST(ZipExtractionBounds, ALargeArchiveWithinTheBoundsExtractsFromItsFile) {
    const TempFolder sandbox;
    // 64 MiB of incompressible data, 8 MiB of text and 200 small entries, extracted through the
    // overload that takes a file path.
    const std::string large = Incompressible(64 * 1024 * 1024);
    // Lines of text shrink well, yet far less than the expansion bound allows.
    std::string text;
    // Appends numbered lines until the text reaches at least 8 MiB.
    for (int line = 0; text.size() < 8 * 1024 * 1024; ++line) {
        text += "Zeile " + std::to_string(line) + " der Karte von Varnholm\n";
    }
    std::vector<ZipEntrySpec> entries = {{"data/large.bin", large, std::nullopt},
                                         {"data/text.txt", text, std::nullopt}};
    Names maps;
    for (int index = 0; index < 200; ++index) {
        maps.insert(std::to_string(index) + ".txt");
        entries.push_back({"maps/" + std::to_string(index) + ".txt", std::to_string(index), std::nullopt});
    }
    const auto archive = MakeZipArchive(entries);
    const auto archiveFile = sandbox / "archive.zip";
    {
        // The stream closes at the end of this block, so every byte is in the file before
        // extraction reads it.
        std::ofstream out(archiveFile, std::ios::binary);
        out.write(reinterpret_cast<const char*>(archive.data()),
                  static_cast<std::streamsize>(archive.size()));
    }

    ExtractZipArchive(archiveFile, sandbox / "game");

    EXPECT_EQ(Entries(sandbox / "game"), (Names{"data", "maps"}));
    // EXPECT_TRUE on a comparison rather than EXPECT_EQ keeps gtest from printing 64 MiB strings
    // on failure.
    EXPECT_TRUE(ReadWholeFile(sandbox / "game/data/large.bin") == large);
    EXPECT_TRUE(ReadWholeFile(sandbox / "game/data/text.txt") == text);
    EXPECT_EQ(Entries(sandbox / "game/maps"), maps);
    EXPECT_EQ(ReadWholeFile(sandbox / "game/maps/199.txt"), "199");
}

// An archive in a folder named with letters beyond ASCII and a blank, as a player's are, unpacks into
// such a folder, with such names in the archive too, from a file and from memory alike.
TEST(ZipExtractionNames, FoldersAndEntriesNamedBeyondAsciiKeepTheirNames) {
    const auto archive =
        MakeZipArchive({{"Jörg/Karte ä.mul", "karte", std::nullopt}, {"Grüße.txt", "hallo", std::nullopt}});
    // One folder name with a hyphen, one with a blank; each run has its own sandbox.
    for (const std::string folder : {"Spiele-Ärger", "Spiele Ärger"}) {
        const TempFolder sandbox;
        const auto archiveFile = sandbox / (folder + "/Paket für Jörg.zip");
        fs::create_directories(archiveFile.parent_path());
        {
            std::ofstream out(archiveFile, std::ios::binary);
            out.write(reinterpret_cast<const char*>(archive.data()),
                      static_cast<std::streamsize>(archive.size()));
        }
        // The same archive goes through both overloads, one reading the file and one the bytes,
        // each into its own target beside the archive.
        const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> sources = {
            {"file", [&](const fs::path& target) { ExtractZipArchive(archiveFile, target); }},
            {"memory", [&](const fs::path& target) { ExtractZipArchive(archive, target); }}};
        for (const auto& [source, extract] : sources) {
            const std::string into = folder + "/" + source + " Jörg";
            extract(sandbox / into);
            EXPECT_EQ(Entries(sandbox / into), (Names{"Grüße.txt", "Jörg"})) << folder << ", " << source;
            EXPECT_EQ(Entries(sandbox / (into + "/Jörg")), Names{"Karte ä.mul"}) << folder << ", " << source;
            EXPECT_EQ(sandbox.ReadFile(into + "/Jörg/Karte ä.mul"), "karte") << folder << ", " << source;
            EXPECT_EQ(sandbox.ReadFile(into + "/Grüße.txt"), "hallo") << folder << ", " << source;
        }
        // The archive's folder holds only the archive and the two targets, so neither extraction
        // wrote outside its target.
        EXPECT_EQ(Entries(sandbox / folder), (Names{"Paket für Jörg.zip", "file Jörg", "memory Jörg"}))
            << folder;
    }
}

// Each test gets a fresh sandbox and target; sandbox must stay declared before target, whose
// initializer uses it.
class ZipExtraction : public testing::Test {
protected:
    TempFolder sandbox;
    fs::path target = sandbox / "game";
};

TEST_F(ZipExtraction, EntriesLandAtTheirPathsInAFolderCreatedForThem) {
    const auto deepTarget = sandbox / "new" / "game";
    const std::string large = Incompressible(300 * 1024); // more than one read
    // The target's parent new does not exist either, so the folder must be created with its
    // parents. The archive mixes an entry with a recorded mode, an empty file, folder entries with
    // and without contents, backslash separators and ./ segments.
    ExtractZipArchive(MakeZipArchive({
                          {"top.txt", "top", std::nullopt},
                          {"a/b/c.txt", "deep", kFile | 0644},
                          {"a/d.txt", "", std::nullopt},
                          {"empty/", "", std::nullopt},
                          {"listed/", "", std::nullopt},
                          {"listed/in.txt", "in", std::nullopt},
                          {"win\\sub\\file.txt", "windows", std::nullopt},
                          {"./dotted/./x.txt", "dotted", std::nullopt},
                          {"large.bin", large, std::nullopt},
                      }),
                      deepTarget);

    // win and dotted appear as folders: backslashes split the path and ./ segments are dropped.
    EXPECT_EQ(Entries(deepTarget), (Names{"top.txt", "a", "empty", "listed", "win", "dotted", "large.bin"}));
    EXPECT_EQ(ReadWholeFile(deepTarget / "top.txt"), "top");
    EXPECT_EQ(Entries(deepTarget / "a"), (Names{"b", "d.txt"}));
    EXPECT_EQ(ReadWholeFile(deepTarget / "a/b/c.txt"), "deep");
    EXPECT_EQ(ReadWholeFile(deepTarget / "a/d.txt"), "");
    EXPECT_TRUE(fs::is_directory(deepTarget / "empty"));
    EXPECT_EQ(Entries(deepTarget / "empty"), Names{});
    EXPECT_EQ(Entries(deepTarget / "listed"), Names{"in.txt"});
    EXPECT_EQ(ReadWholeFile(deepTarget / "win/sub/file.txt"), "windows");
    EXPECT_EQ(ReadWholeFile(deepTarget / "dotted/x.txt"), "dotted");
    EXPECT_EQ(ReadWholeFile(deepTarget / "large.bin"), large);
}

TEST_F(ZipExtraction, ExistingFilesAreReplacedAndFilesNotInTheArchiveStay) {
    // The old settings are longer than the new ones, so a replaced file that kept its old tail
    // would fail the check below.
    sandbox.WriteFile("game/settings.json", "old settings that are longer than the new ones");
    sandbox.WriteFile("game/plugins/plugin.dll", "old plugin");
    sandbox.WriteFile("game/plugins/mine.txt", "mine");
    sandbox.WriteFile("game/notes.txt", "notes");

    ExtractZipArchive(MakeZipArchive({{"settings.json", "new", std::nullopt},
                                      {"plugins/", "", std::nullopt},
                                      {"plugins/plugin.dll", "new plugin", std::nullopt}}),
                      target);

    // Files absent from the archive, notes.txt and plugins/mine.txt, must survive beside the
    // replaced ones.
    EXPECT_EQ(Entries(target), (Names{"settings.json", "plugins", "notes.txt"}));
    EXPECT_EQ(sandbox.ReadFile("game/settings.json"), "new");
    EXPECT_EQ(sandbox.ReadFile("game/notes.txt"), "notes");
    EXPECT_EQ(Entries(target / "plugins"), (Names{"plugin.dll", "mine.txt"}));
    EXPECT_EQ(sandbox.ReadFile("game/plugins/plugin.dll"), "new plugin");
    EXPECT_EQ(sandbox.ReadFile("game/plugins/mine.txt"), "mine");
}

#ifndef _WIN32
// Sets the process's file-creation mask for its lifetime and restores the previous one on
// destruction; copying is deleted so the mask is restored only once.
class ProcessUmask {
public:
    explicit ProcessUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ProcessUmask() { ::umask(previous_); }
    ProcessUmask(const ProcessUmask&) = delete;
    ProcessUmask& operator=(const ProcessUmask&) = delete;

private:
    mode_t previous_;
};

// Runs program with no arguments in a child and returns its exit code: 127 if execl failed, -1 if
// the child did not exit normally, as on a signal.
int ExitCodeOf(const fs::path& program) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

TEST_F(ZipExtraction, NewFilesGetTheRecordedPermissionsAndReplacedFilesKeepTheirs) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no POSIX mode bits: the archive's are left unused there";
#else
    sandbox.WriteFile("game/kept.sh", "old");
    fs::permissions(target / "kept.sh", fs::perms(0600));
    {
        // The umask is fixed at 022 during extraction, so the expected modes do not depend on the
        // environment's mask.
        const ProcessUmask mask(022);
        ExtractZipArchive(MakeZipArchive({{"start.sh", "#!/bin/sh\nexit 42\n", kFile | 0755},
                                          {"private.txt", "x", kFile | 0600},
                                          {"setuid", "x", kFile | 04755},
                                          {"plain.txt", "x", std::nullopt},
                                          {"no-bits.txt", "x", kFile},
                                          {"kept.sh", "#!/bin/sh\nexit 42\n", kFile | 0755}}),
                          target);
    }
    const auto mode = [this](const char* name) { return fs::status(target / name).permissions(); };

    EXPECT_EQ(mode("start.sh"), fs::perms(0755));
    // Running the script checks that its mode made it executable and its content arrived intact.
    EXPECT_EQ(ExitCodeOf(target / "start.sh"), 42);
    EXPECT_EQ(mode("private.txt"), fs::perms(0600));
    // The set-user-ID bit of 04755 is not kept.
    EXPECT_EQ(mode("setuid"), fs::perms(0755));
    // An entry without a recorded mode, and one recording only the file type, both get 0644.
    EXPECT_EQ(mode("plain.txt"), fs::perms(0644));
    EXPECT_EQ(mode("no-bits.txt"), fs::perms(0644));
    // kept.sh existed with 0600; its content is replaced but its mode stays, though the archive
    // records 0755.
    EXPECT_EQ(mode("kept.sh"), fs::perms(0600));
    EXPECT_EQ(sandbox.ReadFile("game/kept.sh"), "#!/bin/sh\nexit 42\n");
#endif
}

TEST(ZipExtractionLinks, ExistingLinkLeadingOutOfTheFolderIsNotFollowed) {
    if (!testkit::CanMakeSymbolicLinks()) {
        GTEST_SKIP() << testkit::kNoSymbolicLinks;
    }
    // A link placed in the target before extraction, and an archive entry whose path runs through
    // it.
    struct Case {
        const char* what;
        const char* link;
        const char* pointsTo; // below the sandbox when absolute, else written into the link as it is
        bool absolute;
        const char* entry;
    };
    const std::vector<Case> cases = {
        {"linked folder", "plugins", "outside", true, "plugins/evil.dll"},
        {"linked folder below a folder", "a/b", "outside", true, "a/b/c/evil.dll"},
        {"relative link to the folder above", "up", "..", false, "up/outside/evil.dll"},
        {"linked file", "settings.json", "outside/precious", true, "settings.json"},
    };
    for (const auto& testCase : cases) {
        const TempFolder caseSandbox;
        caseSandbox.WriteFile("outside/precious", "precious");
        const auto caseTarget = caseSandbox / "game";
        fs::create_directories((caseTarget / testCase.link).parent_path());
        fs::create_symlink(testCase.absolute ? caseSandbox / testCase.pointsTo : fs::path(testCase.pointsTo),
                           caseTarget / testCase.link);

        try {
            // The harmless first entry precedes the hostile one, so first.txt being absent shows
            // the refusal came before any write.
            ExtractZipArchive(AfterAHarmlessEntry({testCase.entry, "evil", std::nullopt}), caseTarget);
            ADD_FAILURE() << testCase.what << ": extracted";
        } catch (const ArchiveError& error) {
            // The message must contain 'Der Eintrag' followed by the hostile entry's name.
            EXPECT_THAT(error.what(), HasSubstr(std::string("Der Eintrag '") + testCase.entry))
                << testCase.what;
        }

        // outside must still hold only precious, unchanged, in every case.
        EXPECT_EQ(Entries(caseSandbox / "outside"), Names{"precious"}) << testCase.what;
        EXPECT_EQ(caseSandbox.ReadFile("outside/precious"), "precious") << testCase.what;
        EXPECT_FALSE(fs::exists(caseTarget / "first.txt")) << testCase.what;
    }
}

TEST_F(ZipExtraction, ExistingLinkWithinTheFolderIsFollowed) {
    if (!testkit::CanMakeSymbolicLinks()) {
        GTEST_SKIP() << testkit::kNoSymbolicLinks;
    }
    fs::create_directories(target / "v2");
    // A relative link whose target v2 lies inside the target folder.
    fs::create_symlink("v2", target / "current");

    ExtractZipArchive(MakeZipArchive({{"current/file.txt", "new", std::nullopt}}), target);

    EXPECT_EQ(sandbox.ReadFile("game/v2/file.txt"), "new");
    // The link itself stays; the entry was written through it, not in its place.
    EXPECT_TRUE(fs::is_symlink(target / "current"));
}

TEST_F(ZipExtraction, DiskThatRefusesIsAFileSystemErrorAndTheOldFileStaysWhole) {
    if (!FileSizeLimit::kAvailable) {
        GTEST_SKIP() << FileSizeLimit::kUnavailable;
    }
    sandbox.WriteFile("game/large.bin", "old");
    const auto archive = MakeZipArchive({{"large.bin", Incompressible(256 * 1024), std::nullopt}});
    {
        // For this block the file-size limit of 64 KiB is below the entry's 256 KiB, so writing
        // the entry fails; that failure must surface as fs::filesystem_error, not ArchiveError.
        const FileSizeLimit limit(64 * 1024);
        EXPECT_THROW(ExtractZipArchive(archive, target), fs::filesystem_error);
    }
    // Afterwards the folder holds only large.bin with its old content: the failed write neither
    // left the file half-replaced nor left another file behind.
    EXPECT_EQ(Entries(target), Names{"large.bin"});
    EXPECT_EQ(sandbox.ReadFile("game/large.bin"), "old");
}

} // namespace
} // namespace launcher
