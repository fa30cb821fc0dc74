/*
 * Tests VerifiedFileIndex, the JSON file that lets a client update run trust a recorded SHA-1
 * instead of hashing a local file again. An entry is trusted only while the file's size,
 * modification time, change time, volume and file identity all match and it was recorded more than
 * kUnsureNanoseconds after the modification. IndexedRunTest runs whole updates against the
 * ClientUpdateTest cloud space with LocalFileChecks counting opened files and bytes, and compares
 * page lines between runs. The parameterized suites change one thing between runs, one value of an
 * entry, or spoil the written index; direct tests use Record, Save, Load and TrustedSha1.
 */
#include "sync/VerifiedFileIndex.h"

#include "sync/ClientSpace.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace launcher::sync {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kContent = "Inhalt der Karte";

// Files of the client folder whose last modification lies a minute back, so that an entry recorded now
// is sure; a run with the index, and what it read from the client folder.
class IndexedRunTest : public ClientUpdateTest {
public:
    using ClientUpdateTest::Local;
    using ClientUpdateTest::WriteLocal;

protected:
    // The index file sits under base.Path() with the name kVerifiedFileIndexName.
    std::filesystem::path IndexFile() const { return base.Path() / std::string(kVerifiedFileIndexName); }

    // Counters and sent lines are reset so each check sees only the latest run; hashEveryFile
    // forces the full check that ignores the index.
    void RunIndexed(bool hashEveryFile = false) {
        reads.bytes = 0;
        reads.filesOpened = 0;
        window.ClearSent();
        service.UpdateClientFiles(
            window, client,
            LocalFileChecks{.indexFile = IndexFile(), .hashEveryFile = hashEveryFile, .reads = &reads});
    }
    // Sixty seconds back is far past the two-second unsure window, so an entry recorded by the
    // next run is trusted.
    void AgeLocal(const std::string& relative) const {
        std::filesystem::last_write_time(Local(relative),
                                         std::filesystem::file_time_type::clock::now() - 60s);
    }
    void WriteAgedLocal(const std::string& relative, const std::string& content) const {
        WriteLocal(relative, content);
        AgeLocal(relative);
    }
    // The lines and counts the page got, which an index must never change.
    std::vector<std::string> PageLines() const {
        std::vector<std::string> lines;
        for (const auto& message : MessagesWithoutProgress()) {
            lines.push_back(protocol::MessageTypeName(message.MessageType) + " " +
                            (message.Value ? std::to_string(*message.Value) : "-") + " " +
                            message.Message.value_or("-"));
        }
        // The workers finish their files in any order.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // LocalFileChecks points at this member, so the counts outlive each call and are read after
    // it.
    ClientFolderReads reads;
};

// What a change between two runs does to the second run's reading of the file "a.mul".
struct ChangeCase {
    std::string name;
    std::function<void(IndexedRunTest&)> change;
    // Whether the second run reads the file again, and whether it then finds it different.
    bool hashedAgain;
    bool downloaded;
};

class IndexRules : public IndexedRunTest, public testing::WithParamInterface<ChangeCase> {};

// Both files are aged before the first run, so it records trusted entries for both.
TEST_P(IndexRules, DecideWhetherAFileIsReadAgain) {
    space.AddFile("a.mul", kContent);
    space.AddFile("Karten/b.mul", "anderes");
    WriteAgedLocal("a.mul", kContent);
    WriteAgedLocal("Karten/b.mul", "anderes");
    RunIndexed();
    ASSERT_EQ(reads.filesOpened, 2u) << "the first run finds no index and hashes every file";
    const auto firstLines = PageLines();

    GetParam().change(*this);
    // The size is taken after the change, so SizeChanged expects the new byte count.
    const auto size = std::filesystem::file_size(Local("a.mul"));
    RunIndexed();

    EXPECT_EQ(reads.bytes, GetParam().hashedAgain ? size : 0u);
    // Karten/b.mul is untouched, so at most a.mul is opened.
    EXPECT_EQ(reads.filesOpened, GetParam().hashedAgain ? 1u : 0u) << "the untouched file is never read";
    // A download replaces the damaged copy with the cloud's content; otherwise hashing again must
    // not change any page line.
    if (GetParam().downloaded) {
        EXPECT_THAT(LinesWith("Datei ist unterschiedlich, lade herunter: "),
                    ElementsAre(Local("a.mul").lexically_normal().string()));
        EXPECT_EQ(ReadAll(Local("a.mul")), kContent);
    } else {
        EXPECT_EQ(PageLines(), firstLines) << "the run tells the page exactly what it did without an index";
    }
}

// Writes other bytes of the same size and puts the modification time back.
void ChangeKeepingSizeAndModification(const std::filesystem::path& file) {
    const auto modified = std::filesystem::last_write_time(file);
    std::string damaged = kContent;
    damaged[0] = 'X';
    // ios::in keeps the stream from truncating, so the same-length text overwrites the bytes in
    // place and the size stays.
    std::ofstream(file, std::ios::binary | std::ios::in) << damaged;
    std::filesystem::last_write_time(file, modified);
}

INSTANTIATE_TEST_SUITE_P(
    OnRealFiles, IndexRules,
    testing::Values(
        ChangeCase{"Unchanged", [](IndexedRunTest&) {}, false, false},
        ChangeCase{"SizeChanged",
                   [](IndexedRunTest& test) {
                       const auto modified = std::filesystem::last_write_time(test.Local("a.mul"));
                       // Appends one byte and then restores the modification time, so only the
                       // size differs; the hash then differs and the file is downloaded.
                       std::ofstream(test.Local("a.mul"), std::ios::binary | std::ios::app) << "!";
                       std::filesystem::last_write_time(test.Local("a.mul"), modified);
                   },
                   true, true},
        ChangeCase{"ModificationTimeChanged",
                   [](IndexedRunTest& test) {
                       // Five seconds earlier: the file is hashed again but its content matches,
                       // so nothing is downloaded.
                       std::filesystem::last_write_time(
                           test.Local("a.mul"), std::filesystem::last_write_time(test.Local("a.mul")) - 5s);
                   },
                   true, false},
        ChangeCase{"ChangeTimeChanged",
                   [](IndexedRunTest& test) {
                       // Taking the right to write away and giving it back moves only the change time.
                       // Setting the same mode bits again would do on POSIX systems, but on Windows an
                       // unchanged read-only attribute is not written at all.
                       const auto file = test.Local("a.mul");
                       // The mode is read first so that the second call restores the exact bits.
                       const auto mode = std::filesystem::status(file).permissions();
                       std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                                    std::filesystem::perm_options::remove);
                       std::filesystem::permissions(file, mode);
                   },
                   true, false},
        ChangeCase{"ContentChangedWithSizeAndModificationPutBack",
                   [](IndexedRunTest& test) { ChangeKeepingSizeAndModification(test.Local("a.mul")); }, true,
                   true},
        ChangeCase{"DeletedAndRecreatedAlike",
                   [](IndexedRunTest& test) {
                       // The recreated file has the same content and modification time but is
                       // still read again; its hash matches, so it is not downloaded.
                       const auto modified = std::filesystem::last_write_time(test.Local("a.mul"));
                       std::filesystem::remove(test.Local("a.mul"));
                       test.WriteLocal("a.mul", kContent);
                       std::filesystem::last_write_time(test.Local("a.mul"), modified);
                   },
                   true, false}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// The identity cannot be changed alone on real files (a new file has a new change time too): each value
// of a real file's entry is changed on its own here.
struct FieldCase {
    std::string name;
    std::function<void(platform::FileInformation&)> change;
};

class IndexEntryFields : public testing::TestWithParam<FieldCase> {};

TEST_P(IndexEntryFields, EachChangedValueMakesTheEntryUntrusted) {
    const testkit::TempFolder folder;
    folder.WriteFile("a.mul", kContent);
    std::error_code error;
    const auto seen = platform::InformationOf(folder / "a.mul", error);
    ASSERT_TRUE(seen) << error.message();
    VerifiedFileIndex index(folder.Path());
    const std::string sha1 = testkit::Sha1Hex(kContent);
    index.Record("a.mul",
                 VerifiedFile{.file = *seen, .sha1 = sha1, .recorded = seen->modified + 3'000'000'000});
    index.Save(folder / "index.json", false);

    // Trust is checked on the loaded copy, so every field must survive Save and Load.
    VerifiedFileIndex loaded(folder.Path());
    loaded.Load(folder / "index.json");
    EXPECT_EQ(loaded.TrustedSha1("a.mul", *seen), sha1);
    auto changed = *seen;
    // Each case raises one value by one, enough to make the entry untrusted.
    GetParam().change(changed);
    EXPECT_EQ(loaded.TrustedSha1("a.mul", changed), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    OneAtATime, IndexEntryFields,
    testing::Values(FieldCase{"Size", [](platform::FileInformation& file) { ++file.size; }},
                    FieldCase{"Modified", [](platform::FileInformation& file) { ++file.modified; }},
                    FieldCase{"Changed", [](platform::FileInformation& file) { ++file.changed; }},
                    FieldCase{"Volume", [](platform::FileInformation& file) { ++file.identity.volume; }},
                    FieldCase{"FileIndex", [](platform::FileInformation& file) { ++file.identity.file; }}),
    [](const testing::TestParamInfo<FieldCase>& info) { return info.param.name; });

TEST(IndexEntryTimes, AnEntryRecordedWithinTwoSecondsOfTheModificationIsUnsure) {
    const testkit::TempFolder folder;
    folder.WriteFile("a.mul", kContent);
    std::error_code error;
    const auto seen = platform::InformationOf(folder / "a.mul", error);
    ASSERT_TRUE(seen) << error.message();
    // Zero and exactly kUnsureNanoseconds are still unsure; one nanosecond more is trusted, so the
    // bound is strict.
    for (const auto& [after, trusted] :
         {std::pair{std::int64_t{0}, false}, std::pair{kUnsureNanoseconds, false},
          std::pair{kUnsureNanoseconds + 1, true}}) {
        VerifiedFileIndex index(folder.Path());
        index.Record(
            "a.mul",
            VerifiedFile{.file = *seen, .sha1 = std::string(40, 'a'), .recorded = seen->modified + after});
        index.Save(folder / "index.json", false);
        VerifiedFileIndex loaded(folder.Path());
        loaded.Load(folder / "index.json");
        EXPECT_EQ(loaded.TrustedSha1("a.mul", *seen).has_value(), trusted) << after << " ns after";
    }
}

TEST_F(IndexedRunTest, AFileWrittenJustBeforeTheRunIsReadAgainByTheNext) {
    space.AddFile("a.mul", kContent);
    WriteLocal("a.mul", kContent);
    // The file was just written, so the first run records it as unsure and the second reads it
    // again.
    RunIndexed();
    RunIndexed();
    EXPECT_EQ(reads.bytes, kContent.size());
    // Aging moves the modification time, so the third run hashes once more and records a trusted
    // entry; the fourth reads nothing.
    AgeLocal("a.mul");
    RunIndexed();
    RunIndexed();
    EXPECT_EQ(reads.bytes, 0u);
}

TEST_F(IndexedRunTest, ADownloadedFileIsRecordedWithTheListedChecksumAsUnsure) {
    space.AddFile("neu.mul", kContent);
    RunIndexed();
    // A downloaded file is not hashed locally: its entry takes the cloud's listed SHA-1.
    EXPECT_EQ(reads.filesOpened, 0u);
    VerifiedFileIndex index(client);
    index.Load(IndexFile());
    ASSERT_EQ(index.LoadedCount(), 1u);
    std::error_code error;
    const auto now = platform::InformationOf(Local("neu.mul"), error);
    ASSERT_TRUE(now);
    // Just written: not trusted before the file is older than 2 s at its recording.
    EXPECT_EQ(index.TrustedSha1("neu.mul", *now), std::nullopt);
    const auto written = nlohmann::json::parse(ReadAll(IndexFile()));
    // Each entry is a JSON array with the relative path at position 0 and the SHA-1 at position 6.
    EXPECT_EQ(written.at("Files").at(0).at(0), "neu.mul");
    EXPECT_EQ(written.at("Files").at(0).at(6), testkit::Sha1Hex(kContent));
}

// An index that cannot stand is dropped with a line on standard error only; the run hashes every file
// and tells the page the same as without it, and writes a sound index again.
struct BrokenIndexCase {
    std::string name;
    std::function<std::string(const std::string& written)> spoil;
    std::string why;
};

class BrokenIndexes : public IndexedRunTest, public testing::WithParamInterface<BrokenIndexCase> {};

TEST_P(BrokenIndexes, AreDroppedAndTheRunHashes) {
    space.AddFile("a.mul", kContent);
    WriteAgedLocal("a.mul", kContent);
    RunIndexed();
    const auto firstLines = PageLines();
    // The spoilt text replaces the index the first run wrote, truncating it.
    const std::string spoilt = GetParam().spoil(ReadAll(IndexFile()));
    std::ofstream(IndexFile(), std::ios::binary | std::ios::trunc) << spoilt;

    testkit::OutputCapture capture;
    RunIndexed();
    capture.Stop();

    // Dropping the index makes the run hash a.mul in full, and the page sees the same lines as
    // before.
    EXPECT_EQ(reads.bytes, kContent.size());
    EXPECT_EQ(PageLines(), firstLines);
    EXPECT_THAT(capture.StandardError(),
                HasSubstr("Der Index der geprüften Dateien '" + IndexFile().string() +
                          "' wird verworfen: " + GetParam().why));
    // The run after the dropped index reads nothing, so the dropped index was rewritten soundly.
    RunIndexed();
    EXPECT_EQ(reads.bytes, 0u) << "the run wrote a sound index again";
}

INSTANTIATE_TEST_SUITE_P(
    CutGarbageOrElsewhere, BrokenIndexes,
    testing::Values(
        BrokenIndexCase{"CutShort",
                        [](const std::string& written) { return written.substr(0, written.size() / 2); },
                        "die Datei ist kein vollständiges JSON"},
        BrokenIndexCase{"Garbage", [](const std::string&) { return std::string("\x01\xff garbage"); },
                        "die Datei ist kein vollständiges JSON"},
        BrokenIndexCase{"NotAnIndex", [](const std::string&) { return std::string(R"({"Files": []})"); },
                        "die Datei hat nicht das Format des Index"},
        BrokenIndexCase{"EntryOfAnotherShape",
                        [](const std::string& written) {
                            auto index = nlohmann::json::parse(written);
                            // Position 6 holds the SHA-1; a value that is not one makes the whole
                            // index unusable.
                            index["Files"][0][6] = "keine Prüfsumme";
                            return index.dump();
                        },
                        "ein Eintrag nennt keinen Pfad oder keine SHA-1"},
        BrokenIndexCase{"AnotherClientFolder",
                        [](const std::string& written) {
                            auto index = nlohmann::json::parse(written);
                            // An index naming another client folder is refused as a whole.
                            index["ClientFolder"] = "/anderswo/client";
                            return index.dump();
                        },
                        "er gehört zu einem anderen Client-Ordner"}),
    [](const testing::TestParamInfo<BrokenIndexCase>& info) { return info.param.name; });

// A disk fault can change a file's bytes and leave every time as it was. Played here by an index that
// vouches for the cloud's checksum of a damaged file: the usual run trusts it, the full check does not.
TEST_F(IndexedRunTest, AFullCheckHashesEveryFileAndWritesTheIndexAnew) {
    space.AddFile("a.mul", kContent);
    space.AddFile("b.mul", "zweite");
    // The first run finds a.mul differing from the cloud and downloads it, so the ASSERT sees the
    // cloud content.
    WriteAgedLocal("a.mul", "beschädigt");
    WriteAgedLocal("b.mul", "zweite");
    RunIndexed();
    ASSERT_EQ(ReadAll(Local("a.mul")), kContent);
    // The damage is written again and aged, and the index is made to vouch for it with the cloud's
    // SHA-1, recorded ten seconds after the modification.
    WriteAgedLocal("a.mul", "beschädigt");
    VerifiedFileIndex vouching(client);
    vouching.Load(IndexFile());
    std::error_code error;
    const auto damaged = platform::InformationOf(Local("a.mul"), error);
    ASSERT_TRUE(damaged);
    vouching.Record("a.mul", VerifiedFile{.file = *damaged,
                                          .sha1 = testkit::Sha1Hex(kContent),
                                          .recorded = damaged->modified + 10'000'000'000});
    vouching.Save(IndexFile(), true);

    RunIndexed();
    EXPECT_EQ(ReadAll(Local("a.mul")), "beschädigt") << "the usual run takes the index's word";
    // With the entry trusted, the usual run opens no file and keeps the damaged copy.
    EXPECT_EQ(reads.filesOpened, 0u);

    RunIndexed(true);
    EXPECT_EQ(reads.filesOpened, 2u);
    // Sizes count bytes, so the non-ASCII character in the damaged text counts as two.
    EXPECT_EQ(reads.bytes, std::string("beschädigt").size() + std::string("zweite").size());
    EXPECT_THAT(LinesWith("Datei ist unterschiedlich, lade herunter: "),
                ElementsAre(Local("a.mul").lexically_normal().string()));
    EXPECT_EQ(ReadAll(Local("a.mul")), kContent);
    const auto written = nlohmann::json::parse(ReadAll(IndexFile()));
    // The full check writes both entries again, a.mul first with the cloud's SHA-1.
    ASSERT_EQ(written.at("Files").size(), 2u);
    EXPECT_EQ(written.at("Files").at(0).at(6), testkit::Sha1Hex(kContent));
    EXPECT_NE(written.at("Files").at(0).at(7), 0);
}

TEST_F(IndexedRunTest, AFailedRunKeepsWhatItVerifiedAndTheEarlierEntries) {
    space.AddFile("a.mul", kContent);
    space.AddFile("b.mul", "zweite");
    WriteAgedLocal("a.mul", kContent);
    WriteAgedLocal("b.mul", "zweite");
    RunIndexed();
    // Every PROPFIND now answers 500, so the second run throws partway.
    space.Override("PROPFIND", "", ScriptedResponse::Text(500, ""));
    EXPECT_ANY_THROW(RunIndexed());
    space.ClearOverrides();
    RunIndexed();
    // The run after the failure reads nothing, so the entries of the first run survived the failed
    // one.
    EXPECT_EQ(reads.bytes, 0u);
}

TEST_F(IndexedRunTest, FilesTheCloudNoLongerListsLeaveTheIndex) {
    space.AddFile("a.mul", kContent);
    space.AddFile("b.mul", "zweite");
    WriteAgedLocal("a.mul", kContent);
    WriteAgedLocal("b.mul", "zweite");
    RunIndexed();
    space.RemoveFile("b.mul");
    // b.mul is gone from the cloud, so its entry leaves the rewritten index.
    RunIndexed();
    const auto written = nlohmann::json::parse(ReadAll(IndexFile()));
    ASSERT_EQ(written.at("Files").size(), 1u);
    EXPECT_EQ(written.at("Files").at(0).at(0), "a.mul");
    // The index records the client folder it belongs to, which a later load compares.
    EXPECT_EQ(written.at("ClientFolder"), client.string());
}

} // namespace
} // namespace launcher::sync
