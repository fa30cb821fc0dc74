/*
 * Drives a sync of a local game client folder against a cloud folder served by a fake WebDAV
 * space, and checks the outcome. In most tests the fixture ClientUpdateTest supplies the fake
 * space, the fake window, the client folder and helpers; the test stocks both sides, calls Run,
 * and then checks the lines sent to the window, the requests the space received and the files on
 * disk. Parametrised suites vary the shape of listings, listings that end a run, listed names and
 * the names of the player's folders. Further tests cover checksums and listed sizes, resuming a
 * part across runs, the folder lock, leftovers of killed runs, links, part names, progress reports
 * and the lookup of the client space.
 */
#include "platform/Files.h"
#include "platform/ProcessStarter.h"
#include "sync/ClientSpace.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace launcher::sync {
namespace {

using namespace testing_support;

// The cloud holds four files. Locally, art.mul is equal and map0.mul differs, while two files lie
// where the cloud has none (alt.mul at the top, Maps/veraltet.mul in a cloud folder). The expected
// result is three downloads (the differing file plus the two missing ones), two moves into
// REMOVED, and Screenshots left alone.
TEST_F(ClientUpdateTest, BringsTheFolderToTheCloudsStateAndMovesWhatTheCloudNoLongerHolds) {
    space.AddFile("art.mul", "art");
    space.AddFile("map0.mul", "map neu");
    space.AddFile("Maps/Extra/felucca.mul", "felucca");
    space.AddFile("Maps/trammel.mul", "trammel");
    WriteLocal("art.mul", "art");
    WriteLocal("map0.mul", "map alt");
    WriteLocal("alt.mul", "nicht mehr in der Cloud");
    // An older copy already sits in REMOVED. The move of alt.mul replaces it, so afterwards
    // REMOVED/alt.mul holds the newer local content.
    WriteLocal("REMOVED/alt.mul", "ältere Kopie");
    // Screenshots holds no file the cloud lists, so the clean-up does not touch it even though the
    // cloud does not know bild.png.
    WriteLocal("Screenshots/bild.png", "vom Spieler");
    WriteLocal("Maps/veraltet.mul", "weg damit");

    Run();

    // Progress messages are filtered out. What remains is the request line, a FILECOUNT whose
    // value counts the cloud's files (4, not the local ones), and, last, the completion line.
    const auto messages = MessagesWithoutProgress();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].Message, "Frage Daten bei der Cloud an");
    EXPECT_EQ(messages[1].MessageType, PhotinoMessageType::FILECOUNT);
    EXPECT_EQ(messages[1].Value, 4);
    EXPECT_EQ(messages.back().Message, "Dateiabgleich abgeschlossen");
    // Turns a path relative to the client folder into the normalised absolute form that lines and
    // CurrentFiles use.
    const auto path = [&](const std::string& relative) {
        return Local(relative).lexically_normal().string();
    };
    // Managed files come in byte order, so "Maps/..." precedes "art.mul": an upper case letter
    // sorts before a lower case one.
    EXPECT_THAT(CurrentFiles(), ElementsAre(path("Maps/Extra/felucca.mul"), path("Maps/trammel.mul"),
                                            path("art.mul"), path("map0.mul")));
    EXPECT_THAT(LinesWith("Datei ist unterschiedlich, lade herunter: "), ElementsAre(path("map0.mul")));
    // Missing files may be fetched in any order, so the lines are sorted before they are compared.
    std::vector<std::string> missing = LinesWith("Datei nicht vorhanden, lade herunter: ");
    std::sort(missing.begin(), missing.end());
    EXPECT_THAT(missing, ElementsAre(path("Maps/Extra/felucca.mul"), path("Maps/trammel.mul")));
    // The three downloads are map0.mul and the two missing files. art.mul is equal and is not
    // fetched.
    EXPECT_EQ(LinesWith("Datei heruntergeladen: ").size(), 3u);
    // Each move line reads "source => target", where the target keeps the file's relative path
    // below REMOVED; the lines are sorted because their order is not fixed.
    std::vector<std::string> moved = LinesWith("Datei existiert nicht in der Cloud und wird verschoben: ");
    std::sort(moved.begin(), moved.end());
    EXPECT_THAT(moved, ElementsAre(path("Maps/veraltet.mul") + " => " + path("REMOVED/Maps/veraltet.mul"),
                                   path("alt.mul") + " => " + path("REMOVED/alt.mul")));

    EXPECT_EQ(ReadAll(Local("map0.mul")), "map neu");
    EXPECT_EQ(ReadAll(Local("Maps/Extra/felucca.mul")), "felucca");
    EXPECT_EQ(ReadAll(Local("REMOVED/alt.mul")), "nicht mehr in der Cloud");
    EXPECT_EQ(ReadAll(Local("REMOVED/Maps/veraltet.mul")), "weg damit");
    EXPECT_FALSE(std::filesystem::exists(Local("alt.mul")));
    EXPECT_EQ(ReadAll(Local("Screenshots/bild.png")), "vom Spieler");
    // Neither a download nor a move may leave a temporary file anywhere below the client folder.
    EXPECT_THAT(TemporaryFilesBelow(client), IsEmpty());

    // A second run finds everything in place.
    window.ClearSent();
    // The second run sees equal files only: no line starting with "Datei " appears, and the four
    // managed files stay.
    Run();
    EXPECT_THAT(LinesWith("Datei "), IsEmpty());
    EXPECT_EQ(CurrentFiles().size(), 4u);
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
    // The drives query ran once over both runs, because the space id found by the first run is
    // kept.
    EXPECT_EQ(space.DrivesRequests(), 1u) << "the space is remembered while logged in";
}

// The cloud's game folder exists but is empty. The run reports a file count of 0 and completes,
// and the local file stays where it is instead of being moved.
TEST_F(ClientUpdateTest, AnEmptyCloudFolderMovesNothing) {
    space.AddFolder("");
    WriteLocal("eigenes.txt", "bleibt");
    Run();
    const auto messages = MessagesWithoutProgress();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].MessageType, PhotinoMessageType::FILECOUNT);
    EXPECT_EQ(messages[1].Value, 0);
    EXPECT_EQ(messages[2].Message, "Dateiabgleich abgeschlossen");
    EXPECT_TRUE(std::filesystem::exists(Local("eigenes.txt")));
}

// With no listed checksum the run cannot prove the local file equal, so the second run fetches it
// again as "different". That gives one GET per run, two in all.
TEST_F(ClientUpdateTest, AFileWithoutChecksumIsDownloadedOnEveryRun) {
    space.AddFile("ohne.mul", "inhalt");
    space.WithoutChecksum("ohne.mul");
    Run();
    window.ClearSent();
    Run();
    EXPECT_THAT(LinesWith("Datei ist unterschiedlich, lade herunter: "), ElementsAre(Shown("ohne.mul")));
    EXPECT_EQ(space.RequestCount("GET"), 2u);
}

// A 403 and a 404 are each named with their status in parentheses and counted as failures. The
// completion line is followed by a line with the count.
TEST_F(ClientUpdateTest, ARefusedDownloadIsNamedLeavesTheOldFileAndKeepsItManaged) {
    space.AddFile("verweigert.mul", "neu");
    space.AddFile("fehlt.mul", "neu");
    space.AddFile("gut.mul", "gut");
    space.Override("GET", "verweigert.mul", ScriptedResponse::Text(403, "verboten"));
    space.Override("GET", "fehlt.mul", ScriptedResponse::Text(404, "weg"));
    WriteLocal("verweigert.mul", "alt");
    Run();
    EXPECT_THAT(LinesWith("Datei heruntergeladen: "), ElementsAre(Shown("gut.mul")));
    std::vector<std::string> refused = LinesWith("Datei konnte nicht heruntergeladen werden ");
    std::sort(refused.begin(), refused.end());
    // Lines for refusals look like "(403): <path>"; the two come in no fixed order, so they are
    // sorted first.
    EXPECT_THAT(refused, ElementsAre("(403): " + Shown("verweigert.mul"), "(404): " + Shown("fehlt.mul")));
    EXPECT_EQ(ReadAll(Local("verweigert.mul")), "alt");
    EXPECT_FALSE(std::filesystem::exists(Local("fehlt.mul")));
    // Three files stay managed, though only gut.mul arrived: the refused files remain in the set,
    // so the clean-up does not treat verweigert.mul as foreign.
    EXPECT_EQ(CurrentFiles().size(), 3U);
    const auto lines = window.SentLines();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], "Dateiabgleich abgeschlossen");
    EXPECT_EQ(lines.back(), "2 Dateien konnten nicht abgeglichen werden");
    // A refusal is final for the run; unlike a dropped connection it is not retried.
    EXPECT_EQ(space.RequestsFor("GET", "verweigert.mul").size(), 1U) << "a refusal is not tried again";
}

// Every try of the download drops after 1000 of 100000 bytes. Run throws HttpError, which ends it
// before the clean-up.
TEST_F(ClientUpdateTest, AConnectionDroppedOnEveryTryKeepsTheOldFileAndFailsTheRunBeforeTheCleanUp) {
    space.AddFile("gross.mul", std::string(100'000, 'n'));
    space.Override("GET", "gross.mul",
                   ScriptedResponse::PartialBodyThenDrop(std::string(100'000, 'n'), 1000));
    WriteLocal("gross.mul", "alt");
    WriteLocal("fremd.mul", "bleibt, weil der Lauf scheitert");
    // Nothing may change: the old gross.mul keeps its content, no temporary file remains,
    // fremd.mul is not moved, and no completion line is sent.
    EXPECT_THROW(Run(), net::HttpError);
    EXPECT_EQ(ReadAll(Local("gross.mul")), "alt");
    EXPECT_THAT(TemporaryFilesBelow(client), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(Local("fremd.mul")));
    EXPECT_THAT(window.SentLines(), Not(Contains("Dateiabgleich abgeschlossen")));
}

// Only the listing of Kaputt fails, with a 500. That folder is skipped with a line and the run
// goes on. Gut is synced, and the local file in Kaputt stays because no listing said it was
// foreign.
TEST_F(ClientUpdateTest, AFolderTheServerCannotListLeavesItsSiblingsAndItsLocalFiles) {
    space.AddFile("Kaputt/a.mul", "a");
    space.AddFile("Gut/b.mul", "b");
    space.Override("PROPFIND", "Kaputt", ScriptedResponse::Text(500, ""));
    WriteLocal("Kaputt/lokal.mul", "bleibt");
    // Captures standard error, where the failed request is written with its status code, and keeps
    // it out of the test output.
    testkit::OutputCapture capture;
    Run();
    capture.Stop();
    EXPECT_THAT(capture.StandardError(), HasSubstr("StatusCode: 500"));
    // The line names the folder's full cloud path with a trailing slash, followed by the status
    // and its reason phrase.
    EXPECT_THAT(LinesWith("Der Ordner der Cloud '"),
                ElementsAre(kFolderPath + "/Kaputt/' konnte nicht gelesen werden und wird übersprungen: 500 "
                                          "Internal Server Error"));
    EXPECT_THAT(CurrentFiles(), ElementsAre(Shown("Gut/b.mul")));
    EXPECT_TRUE(std::filesystem::exists(Local("Kaputt/lokal.mul")));
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
}

// Start of the line for a listed entry that is not a direct child of the folder asked for; the
// entry follows in single quotes.
const std::string kSkippedEntryLine =
    "Eintrag der Cloud liegt nicht im abgefragten Ordner und wird übersprungen: ";

// One row of ListingShapes: how the fake space shapes its PROPFIND answers, which foreign entries
// it adds, and what the run should make of them.
struct ShapeCase {
    // Serves as the test's name suffix, through PrintTo and the name generator.
    std::string name;
    ListingShape shape;
    // Listed in the game folder, each named "alt.mul" like the local file the cloud no longer holds.
    std::vector<std::string> foreignHrefs;
    // The entries named in lines as skipped.
    std::vector<std::string> skipped;
    // False: nothing of the cloud's folder is seen, so nothing is handled.
    bool cloudFilesSeen;
};

// Lets gtest print a row by its name instead of the struct's bytes.
void PrintTo(const ShapeCase& shapeCase, std::ostream* out) {
    *out << shapeCase.name;
}

class ListingShapes : public ClientUpdateTest, public testing::WithParamInterface<ShapeCase> {};

// art.mul is equal locally, Maps/trammel.mul is missing, and alt.mul is local only. In every shape
// where the cloud's files are seen, exactly one GET is made, for trammel.mul, and alt.mul is
// moved. Where they are not seen, nothing is fetched or moved, and the run still completes.
TEST_P(ListingShapes, HandleWhatLiesInTheFolderAndSkipTheRestWithALine) {
    space.SetShape(GetParam().shape);
    space.AddFile("art.mul", "art");
    space.AddFile("Maps/trammel.mul", "trammel");
    for (const auto& href : GetParam().foreignHrefs) {
        // Each foreign entry goes into the game folder's listing with the display name alt.mul.
        // Taken as a cloud file, it would keep the local alt.mul from being moved.
        space.AddForeignEntry("", href, "alt.mul");
    }
    WriteLocal("art.mul", "art");
    WriteLocal("alt.mul", "nicht mehr in der Cloud");

    Run();

    std::vector<std::string> skipped = LinesWith(kSkippedEntryLine);
    std::sort(skipped.begin(), skipped.end());
    std::vector<std::string> expected;
    for (const auto& href : GetParam().skipped) {
        // Lines quote the skipped href in single quotes; both lists are sorted, because the order
        // of skipping is not fixed.
        expected.push_back("'" + href + "'");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(skipped, expected);
    EXPECT_EQ(ReadAll(Local("art.mul")), "art");
    if (GetParam().cloudFilesSeen) {
        EXPECT_THAT(space.RequestedPaths("GET"), ElementsAre("Maps/trammel.mul"));
        EXPECT_EQ(ReadAll(Local("Maps/trammel.mul")), "trammel");
        EXPECT_FALSE(std::filesystem::exists(Local("alt.mul")));
        EXPECT_EQ(ReadAll(Local("REMOVED/alt.mul")), "nicht mehr in der Cloud");
        EXPECT_THAT(CurrentFiles(), ElementsAre(Shown("Maps/trammel.mul"), Shown("art.mul")));
    } else {
        EXPECT_THAT(space.RequestedPaths("GET"), IsEmpty());
        EXPECT_EQ(ReadAll(Local("alt.mul")), "nicht mehr in der Cloud");
        EXPECT_FALSE(std::filesystem::exists(Local("REMOVED")));
        EXPECT_THAT(CurrentFiles(), IsEmpty());
    }
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
}

// Hrefs that are not direct children of the game folder. They are: a file at the space's root, a
// file of a subfolder listed in the top folder, a sibling folder whose name starts with the
// folder's, a path through a dot-dot segment, and the folder's path on another host.
const std::vector<std::string> kHrefsOutsideTheFolder = {
    "/dav/spaces/" + kSpaceId + "/alt.mul",
    kFolderPath + "/Maps/alt.mul",
    kFolderPath + "-alt/alt.mul",
    kFolderPath + "/../alt.mul",
    "https://fremd.example" + kFolderPath + "/alt.mul",
};

INSTANTIATE_TEST_SUITE_P(
    ClientUpdate, ListingShapes,
    testing::Values(ShapeCase{"self_first", ListingShape::SelfFirst, {}, {}, true},
                    ShapeCase{"self_last", ListingShape::SelfLast, {}, {}, true},
                    ShapeCase{"without_self", ListingShape::WithoutSelf, {}, {}, true},
                    ShapeCase{"self_as_full_url", ListingShape::SelfAsFullUrl, {}, {}, true},
                    ShapeCase{"redirect_to_the_slash_form", ListingShape::RedirectToSlash, {}, {}, true},
                    ShapeCase{"hrefs_outside_the_folder", ListingShape::SelfFirst, kHrefsOutsideTheFolder,
                              kHrefsOutsideTheFolder, true},
                    ShapeCase{
                        "another_folder",
                        ListingShape::OtherFolder,
                        {},
                        {kOtherFolderPath + "/", kOtherFolderPath + "/Maps/", kOtherFolderPath + "/art.mul"},
                        false}),
    [](const auto& info) { return info.param.name; });

// arrange alters the fake space before the run; failureStart is the text that ListingError's
// what() must begin with.
struct EndingCase {
    std::string name;
    std::function<void(FakeClientSpace&)> arrange;
    std::string failureStart;
};

void PrintTo(const EndingCase& endingCase, std::ostream* out) {
    *out << endingCase.name;
}

class ListingsThatEndTheRun : public ClientUpdateTest, public testing::WithParamInterface<EndingCase> {};

// A failure of the top listing must throw ListingError before any GET. The only line sent is the
// first one, and both local files keep their contents and places.
TEST_P(ListingsThatEndTheRun, FailItBeforeAnythingIsDownloadedOrMoved) {
    space.AddFile("art.mul", "neu");
    GetParam().arrange(space);
    WriteLocal("art.mul", "alt");
    WriteLocal("alt.mul", "nicht in der Cloud");
    testkit::OutputCapture capture;

    try {
        Run();
        // Reached only if Run returns. An exception of another type leaves the test and fails it.
        ADD_FAILURE() << "the run went on";
    } catch (const ListingError& error) {
        EXPECT_THAT(error.what(), testing::StartsWith(GetParam().failureStart));
    }

    capture.Stop();
    EXPECT_THAT(window.SentLines(), ElementsAre("Frage Daten bei der Cloud an"));
    EXPECT_THAT(space.RequestedPaths("GET"), IsEmpty());
    // FilesBelow maps each path relative to the client folder to its content, so this checks names
    // and bytes together.
    EXPECT_EQ(testkit::FilesBelow(client),
              (std::map<std::string, std::string>{{"alt.mul", "nicht in der Cloud"}, {"art.mul", "alt"}}));
}

// The deepest folder of the endless chain that was asked for, in levels below the game folder.
std::size_t DeepestLevel(const std::set<std::string>& paths) {
    // An empty path is the game folder itself, level 0. Otherwise there is one level per slash
    // plus one: "Tief" is 1 and "Tief/Tief" is 2.
    std::size_t deepest = 0;
    for (const auto& path : paths) {
        deepest = std::max<std::size_t>(deepest, path.empty() ? 0 : std::ranges::count(path, '/') + 1);
    }
    return deepest;
}

// A failure of the game folder's own listing ends the run, unlike a failing subfolder, which is
// skipped. A 404, a redirect to another folder and a chain deeper than 64 levels each end it with
// their own message.
INSTANTIATE_TEST_SUITE_P(
    ClientUpdate, ListingsThatEndTheRun,
    testing::Values(
        EndingCase{
            "game_folder_missing",
            [](FakeClientSpace& space) { space.Override("PROPFIND", "", ScriptedResponse::Text(404, "")); },
            "Der Ordner der Cloud '" + kFolderPath + "' konnte nicht gelesen werden: 404 Not Found"},
        EndingCase{
            "game_folder_redirected_elsewhere",
            [](FakeClientSpace& space) {
                // The redirect leads to a different folder. The redirect_to_the_slash_form shape
                // of ListingShapes leads to the same folder and is followed.
                space.Override("PROPFIND", "", ScriptedResponse::Redirect(302, kOtherFolderPath + "/"));
            },
            "Der Ordner der Cloud '" + kFolderPath + "' konnte nicht gelesen werden: umgeleitet nach "},
        EndingCase{"endless_chain_of_folders", [](FakeClientSpace& space) { space.MakeEndless("Tief"); },
                   "Die Ordner der Cloud sind tiefer als 64 Ebenen verschachtelt: '" + kFolderPath +
                       "/Tief/"}),
    [](const auto& info) { return info.param.name; });

// MakeEndless gives each Tief folder another Tief folder inside it. The run lists down to level 64
// below the game folder, asks for nothing deeper, and then throws.
TEST_F(ClientUpdateTest, AnEndlessChainOfFoldersIsWalkedSixtyFourLevelsDeepAndNoFurther) {
    space.MakeEndless("Tief");
    testkit::OutputCapture capture;
    EXPECT_THROW(Run(), ListingError);
    capture.Stop();
    EXPECT_EQ(DeepestLevel(space.RequestedPaths("PROPFIND")), 64u);
}

// Each entry of hostile is listed in place of a plain file name. Every one would leave the client
// folder or reach into a subfolder from a single entry, so each is skipped with a line. Only
// gut.mul is fetched, nothing is written beside the client folder, and no sub folder appears.
TEST_F(ClientUpdateTest, HostileNamesAreSkippedWithALineAndNothingIsWrittenForThem) {
    const std::vector<std::string> hostile = {"../ausserhalb.mul", "/etc/passwd", "a\\..\\b.mul", "..",
                                              "sub/x.mul"};
    // The file is stored as datei<index>.mul, but the listing gives the hostile name. A GET for
    // one of them would therefore show up in the request count.
    for (std::size_t index = 0; index < hostile.size(); ++index) {
        const std::string file = "datei" + std::to_string(index) + ".mul";
        space.AddFile(file, "böse");
        space.ListAs(file, hostile[index]);
    }
    space.AddFile("gut.mul", "gut");
    Run();
    EXPECT_EQ(
        LinesWith("Eintrag der Cloud liegt außerhalb des Client-Ordners und wird übersprungen: ").size(),
        hostile.size());
    EXPECT_THAT(CurrentFiles(), ElementsAre(Shown("gut.mul")));
    EXPECT_FALSE(std::filesystem::exists(client.parent_path() / "ausserhalb.mul"));
    EXPECT_FALSE(std::filesystem::exists(Local("sub")));
    EXPECT_EQ(space.RequestCount("GET"), 1u);
}

// A name as the cloud lists it (by its address alone, percent-encoded), and the folder that holds the
// client folder. The file is large, so that the data amounts for the page name it while it downloads.
struct NameCase {
    std::string name;
    std::string listedPath; // below the cloud's game folder, as bytes
    // The folder created below base to hold the client folder, so that the local path can itself
    // hold bytes that are not UTF-8.
    std::string clientParent;
    // True when the run is expected to reject the listed name and fetch nothing for it.
    bool skipped;
    // How lines show the listed path (skipped) or the target file below the base folder (downloaded).
    std::string shown;
};

void PrintTo(const NameCase& nameCase, std::ostream* out) {
    *out << nameCase.name;
}

const std::string kNotUtf8Line =
    "Eintrag der Cloud trägt einen Namen, der kein gültiges UTF-8 ist, und wird übersprungen: ";

class ListedNames : public ClientUpdateTest, public testing::WithParamInterface<NameCase> {};

TEST_P(ListedNames, AreReadAsUtf8OrSkippedWithALineAndTheRunCompletes) {
    // On Windows a case is skipped when either of its paths is not valid UTF-8.
    const auto& [name, listedPath, clientParent, skipped, shown] = GetParam();
#ifdef _WIN32
    if (!IsUtf8(listedPath) || !IsUtf8(clientParent)) {
        GTEST_SKIP() << "Windows names are UTF-16: the folder the test cloud serves cannot hold a name "
                        "that is not UTF-8";
    }
#endif
    // The client folder is moved below clientParent for this case, and created there before the
    // run.
    client = base.Path() / PathFromUtf8(clientParent) / "client";
    std::filesystem::create_directories(client);
    const std::string content(DownloadProgress::kLargeFileSize + 1, 'g');
    space.NameByAddressOnly();
    space.AddFile(listedPath, content);

    EXPECT_NO_THROW(Run());

    // Every text sent to the window must be valid UTF-8, including lines and progress naming a
    // local path whose bytes are not.
    for (const auto& text : window.SentTexts()) {
        EXPECT_TRUE(IsUtf8(text)) << testing::PrintToString(text);
    }
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
    if (skipped) {
        EXPECT_THAT(LinesWith(kNotUtf8Line), ElementsAre("'" + shown + "'"));
        EXPECT_THAT(space.RequestedPaths("GET"), IsEmpty());
        EXPECT_THAT(testkit::FilesBelow(client), IsEmpty());
        EXPECT_THAT(CurrentFiles(), IsEmpty());
    } else {
        // The expected line is the shown path below base, normalised and in UTF-8. For
        // latin1_client_folder it carries U+FFFD, while the file itself lands in the real folder
        // read just below.
        const std::string target = Utf8FromPath((base.Path() / PathFromUtf8(shown)).lexically_normal());
        EXPECT_THAT(LinesWith(kNotUtf8Line), IsEmpty());
        EXPECT_THAT(LinesWith("Datei nicht vorhanden, lade herunter: "), ElementsAre(target));
        EXPECT_THAT(LinesWith("Datei heruntergeladen: "), ElementsAre(target));
        EXPECT_THAT(CurrentFiles(), ElementsAre(target));
        EXPECT_EQ(ReadAll(client / PathFromUtf8(listedPath)), content);
    }
}

// Rows marked skipped list a path with bytes that are not valid UTF-8, and shown gives the same
// path with U+FFFD where the line must replace them. A bad byte in a folder's name skips the whole
// entry. In latin1_client_folder only the local parent is bad, and the file is still downloaded.
INSTANTIATE_TEST_SUITE_P(
    ClientUpdate, ListedNames,
    testing::Values(
        NameCase{"valid_utf8", "Grüße/Ära.mul", "Spiele", false, "Spiele/client/Grüße/Ära.mul"},
        NameCase{"lone_ff", "\xFF.mul", "Spiele", true, "\uFFFD.mul"},
        NameCase{"truncated_sequence", "Gr\xC3.mul", "Spiele", true, "Gr\uFFFD.mul"},
        NameCase{"overlong_slash", "..\xC0\xAF..\xC0\xAFwelt.mul", "Spiele", true,
                 "..\uFFFD\uFFFD..\uFFFD\uFFFDwelt.mul"},
        NameCase{"surrogate", "\xED\xA0\x80.mul", "Spiele", true, "\uFFFD\uFFFD\uFFFD.mul"},
        NameCase{"folder_of_the_cloud", "Karten-\xFF/a.mul", "Spiele", true, "Karten-\uFFFD/a.mul"},
        NameCase{"latin1_client_folder", "art.mul", "Spiele-\xE4", false, "Spiele-\uFFFD/client/art.mul"}),
    [](const auto& info) { return info.param.name; });

// A client folder below a base directory whose name holds letters beyond ASCII and a blank, as a
// player's folders do, with such names in the cloud too: every file lands under its own name, the lines
// name it in UTF-8, the clean-up finds the files it manages, and a second run finds them equal.
class PlayersFolderNames : public ClientUpdateTest, public testing::WithParamInterface<std::string> {};

TEST_P(PlayersFolderNames, ARunAndTheNextOneFindTheirFilesUnderTheirOwnNames) {
    // The client folder lies two levels below base: first the folder name under test, then a
    // further folder with letters beyond ASCII.
    client = base.Path() / PathFromUtf8(GetParam()) / PathFromUtf8("Jörg") / "client";
    std::filesystem::create_directories(client);
    space.AddFile("Jörgs Karten/Karte ä.mul", "karte neu");
    space.AddFile("Grüße.txt", "hallo");
    // The local copy differs, so it is downloaded. Übrig ö.mul lies in a cloud folder but is not
    // listed, so it is moved into REMOVED under the same relative path.
    WriteLocal("Jörgs Karten/Karte ä.mul", "karte alt");
    WriteLocal("Jörgs Karten/Übrig ö.mul", "nicht mehr in der Cloud");

    Run();

    EXPECT_THAT(LinesWith("Datei ist unterschiedlich, lade herunter: "),
                ElementsAre(Shown("Jörgs Karten/Karte ä.mul")));
    EXPECT_THAT(LinesWith("Datei nicht vorhanden, lade herunter: "), ElementsAre(Shown("Grüße.txt")));
    EXPECT_THAT(
        LinesWith("Datei existiert nicht in der Cloud und wird verschoben: "),
        ElementsAre(Shown("Jörgs Karten/Übrig ö.mul") + " => " + Shown("REMOVED/Jörgs Karten/Übrig ö.mul")));
    EXPECT_THAT(CurrentFiles(), ElementsAre(Shown("Grüße.txt"), Shown("Jörgs Karten/Karte ä.mul")));
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
    auto entries = testkit::Entries(client);
    entries.erase(std::string(kSyncLockFileName)); // whether it stays is the lock's own business
    // After the lock file is left out, the top of the client folder holds exactly the downloaded
    // file, the cloud folder and REMOVED.
    EXPECT_EQ(entries, (std::set<std::string>{"Grüße.txt", "Jörgs Karten", "REMOVED"}));
    EXPECT_EQ(ReadAll(Local("Jörgs Karten/Karte ä.mul")), "karte neu");
    EXPECT_EQ(ReadAll(Local("Grüße.txt")), "hallo");
    EXPECT_EQ(ReadAll(Local("REMOVED/Jörgs Karten/Übrig ö.mul")), "nicht mehr in der Cloud");

    window.ClearSent();
    Run();
    EXPECT_THAT(LinesWith("Datei "), IsEmpty());
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
}

// gtest allows only letters, digits and underscores in test names, so the parameter strings cannot
// serve, and index 0 becomes "hyphen", any other "blank".
INSTANTIATE_TEST_SUITE_P(ClientUpdate, PlayersFolderNames, testing::Values("Spiele-Ärger", "Spiele Ärger"),
                         [](const auto& info) { return info.index == 0 ? "hyphen" : "blank"; });

TEST_F(ClientUpdateTest, AListedChecksumDecidesWhetherABodyReplacesTheFile) {
    const std::string maintenance = "<html><body>Wartungsarbeiten</body></html>";
    space.AddFile("immer-falsch.mul", "neu");
    space.AddFile("einmal-falsch.mul", "neu");
    space.AddFile("ohne-summe.mul", "neu");
    space.WithoutChecksum("ohne-summe.mul");
    // Of the listed size, so that only the checksum tells it from the file.
    const std::string sameSize = "xyz";
    // OverrideNext queues answers for the next requests of that file. Once they are used up the
    // space answers with the file's own content, as the second run shows.
    space.OverrideNext("GET", "immer-falsch.mul",
                       {ScriptedResponse::Text(200, sameSize, "text/plain"),
                        ScriptedResponse::Text(200, sameSize, "text/plain")});
    space.OverrideNext("GET", "einmal-falsch.mul", {ScriptedResponse::Text(200, maintenance, "text/html")});
    space.OverrideNext("GET", "ohne-summe.mul", {ScriptedResponse::Text(200, maintenance, "text/html")});
    WriteLocal("immer-falsch.mul", "alt");
    WriteLocal("einmal-falsch.mul", "alt");

    Run();

    EXPECT_EQ(ReadAll(Local("immer-falsch.mul")), "alt")
        << "a body that fails its checksum replaced the file";
    EXPECT_EQ(ReadAll(Local("einmal-falsch.mul")), "neu");
    EXPECT_EQ(ReadAll(Local("ohne-summe.mul")), maintenance) << "without a listed checksum nothing can tell";
    EXPECT_THAT(LinesWith("Prüfsumme der heruntergeladenen Datei stimmt nicht: "),
                ElementsAre(Shown("immer-falsch.mul")));
    EXPECT_EQ(space.RequestsFor("GET", "immer-falsch.mul").size(), 2U);
    EXPECT_EQ(space.RequestsFor("GET", "einmal-falsch.mul").size(), 2U);
    // Only immer-falsch.mul counts as a failure: the singular form of the line with the count.
    EXPECT_EQ(window.SentLines().back(), "1 Datei konnte nicht abgeglichen werden");
    EXPECT_THAT(TemporaryFilesBelow(client), IsEmpty());

    // The next run tries again and finds the file right.
    window.ClearSent();
    // The local file is still "alt", so the next run fetches it again. With the queued answers
    // used up, it gets the right body.
    Run();
    EXPECT_EQ(ReadAll(Local("immer-falsch.mul")), "neu");
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
}

// Each file of the table is listed with its size, with or without its SHA-1, and answered as the row
// says. Only a body of exactly the listed size replaces the local file; any other is fetched once more
// from the first byte and then named and counted, the old file stays, and no temporary file or part is
// left. A body beyond the listed size ends its transfer at once.
TEST_F(ClientUpdateTest, OnlyABodyOfTheListedSizeReplacesTheFile) {
    // answers gives responses queued for the file's content, served before the space's default;
    // everyAnswer, when set, answers every GET instead. replaced says whether the local file is
    // replaced, and gets is the expected number of GETs.
    struct Case {
        std::string file;
        bool checksumListed;
        std::function<std::vector<ScriptedResponse>(const std::string& content)> answers; // then as listed
        std::optional<ScriptedResponse> everyAnswer;                                      // instead
        bool replaced;
        std::size_t gets;
    };
    const std::string tenBytes = "zehn Bytes";
    // 3 MiB (3145728 bytes), with 'a' in the first half. cut is 1536 × 1024 = 1572864, exactly
    // where the 'b' half begins.
    const std::string large = std::string(1536 * 1024, 'a') + std::string(1536 * 1024, 'b');
    const std::size_t cut = 1572864;
    // 300 MiB produced on demand. generated counts every byte the server produced, so the test can
    // tell whether a transfer stopped early.
    const std::uint64_t farOver = 300ULL * 1024 * 1024;
    std::atomic<std::uint64_t> generated{0};
    const auto farOverAnswer = [&](bool announced) {
        auto response = ScriptedResponse::Generated(farOver, [&](std::uint64_t, std::span<char> piece) {
            std::fill(piece.begin(), piece.end(), 'x');
            generated += piece.size();
        });
        response.announceLength = announced;
        return response;
    };
    // A 206 that carries only the 10 bytes from cut on. Its Content-Range is "bytes
    // 1572864-1572873/3145728", far short of the file's end.
    const auto shortRange = [&](const std::string& content) {
        auto answer = ScriptedResponse::Text(206, content.substr(cut, 10), "application/octet-stream");
        answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(cut) + "-" +
                                                         std::to_string(cut + 9) + "/" +
                                                         std::to_string(content.size()));
        return answer;
    };
    // Sends the first 1572864 bytes and then drops the connection.
    const auto cutAt = [&](const std::string& content) {
        return ScriptedResponse::PartialBodyThenDrop(content, cut);
    };
    // Queues nothing, so the row's everyAnswer or the space's default answers.
    const auto none = [](const std::string&) { return std::vector<ScriptedResponse>{}; };
    const std::vector<Case> cases = {
        {"gleich.mul", true, none, std::nullopt, true, 1},
        {"kurz.mul", true, none, ScriptedResponse::Text(200, tenBytes.substr(1)), false, 2},
        {"ein-byte-mehr.mul", true, none, ScriptedResponse::Text(200, tenBytes + "!"), false, 2},
        {"weit-mehr.mul", true, none, farOverAnswer(true), false, 2},
        {"weit-mehr-ohne-summe.mul", false, none, farOverAnswer(true), false, 2},
        {"weit-mehr-ohne-laenge.mul", false, none, farOverAnswer(false), false, 2},
        // The cut, the short 206, then the whole file.
        {"kurzer-abschnitt-einmal.mul", true,
         [&](const std::string& content) {
             // The drop at cut, then the short 206 on the resume, then a third GET, without a
             // range, that gets the whole file: 3 GETs, and the file is replaced.
             return std::vector{cutAt(content), shortRange(content)};
         },
         std::nullopt, true, 3},
        // The cut and the short 206, once more after starting over.
        {"kurzer-abschnitt-immer.mul", false,
         [&](const std::string& content) {
             // The same pair twice, with a fresh start between them, gives 4 GETs. The file is
             // listed without a checksum, and it is not replaced.
             return std::vector{cutAt(content), shortRange(content), cutAt(content), shortRange(content)};
         },
         std::nullopt, false, 4},
    };
    std::vector<std::string> notReplaced;
    for (const Case& testCase : cases) {
        // Only the kurzer-abschnitt rows need the large file, since cut lies inside it; every
        // other row uses ten bytes.
        const std::string& content = testCase.file.starts_with("kurzer-abschnitt") ? large : tenBytes;
        space.AddFile(testCase.file, content);
        if (!testCase.checksumListed) {
            space.WithSizeButWithoutChecksum(testCase.file);
        }
        space.OverrideNext("GET", testCase.file, testCase.answers(content));
        if (testCase.everyAnswer) {
            space.Override("GET", testCase.file, *testCase.everyAnswer);
        }
        WriteLocal(testCase.file, "alt");
        // Collects the shown names of the rows that must fail, for comparison with the failure
        // lines and the count of failed files.
        if (!testCase.replaced) {
            notReplaced.push_back(Shown(testCase.file));
        }
    }

    Run();

    for (const Case& testCase : cases) {
        const std::string content = ReadAll(Local(testCase.file));
        if (testCase.replaced) {
            EXPECT_EQ(content.size(), testCase.file.starts_with("kurzer-abschnitt") ? large.size() : 10U)
                << testCase.file;
            EXPECT_THAT(LinesWith("Datei heruntergeladen: "), Contains(Shown(testCase.file)));
        } else {
            EXPECT_EQ(content, "alt") << testCase.file;
            EXPECT_THAT(LinesWith("Datei heruntergeladen: "), Not(Contains(Shown(testCase.file))));
        }
        EXPECT_EQ(space.RequestsFor("GET", testCase.file).size(), testCase.gets) << testCase.file;
    }
    EXPECT_THAT(LinesWith("Datei wurde nicht wie gelistet geliefert: "),
                testing::UnorderedElementsAreArray(notReplaced));
    // Six rows fail, so the count line uses the plural form.
    EXPECT_EQ(window.SentLines().back(),
              std::to_string(notReplaced.size()) + " Dateien konnten nicht abgeglichen werden");
    EXPECT_THAT(TemporaryFilesBelow(client), IsEmpty());
    // No part of a download may remain at the top of the client folder.
    for (const auto& entry : std::filesystem::directory_iterator(client)) {
        EXPECT_FALSE(IsDownloadPartName(entry.path().filename().string())) << entry.path();
    }
    // Each 300 MiB answer must be stopped well before half of it is produced; otherwise the
    // transfer ran on past the listed ten bytes.
    EXPECT_LT(generated.load(), farOver / 2) << "bodies beyond their listed size went on";
    // The last request for kurzer-abschnitt-einmal.mul must carry no Range header. After a short
    // 206 the download starts over from the first byte.
    EXPECT_EQ(space.RequestsFor("GET", "kurzer-abschnitt-einmal.mul").back().Header("Range"), "")
        << "a short 206 was not followed by a request for the whole file";
}

TEST_F(ClientUpdateTest, AReplacedFileKeepsThePermissionsOfTheFileItReplaces) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits to keep, only the read-only attribute";
#endif
    // Two files with the modes set below: one read-only for everyone, one readable and writable by
    // its owner only. Each must be replaced with the cloud's content and keep its mode bits
    // exactly.
    space.AddFile("schreibgeschuetzt.mul", "neu");
    space.AddFile("privat.mul", "neu");
    WriteLocal("schreibgeschuetzt.mul", "alt");
    WriteLocal("privat.mul", "alt");
    using std::filesystem::perms;
    std::filesystem::permissions(Local("schreibgeschuetzt.mul"),
                                 perms::owner_read | perms::group_read | perms::others_read);
    std::filesystem::permissions(Local("privat.mul"), perms::owner_read | perms::owner_write);
    Run();
    EXPECT_EQ(ReadAll(Local("schreibgeschuetzt.mul")), "neu");
    EXPECT_EQ(std::filesystem::status(Local("schreibgeschuetzt.mul")).permissions(),
              perms::owner_read | perms::group_read | perms::others_read);
    EXPECT_EQ(std::filesystem::status(Local("privat.mul")).permissions(),
              perms::owner_read | perms::owner_write);
}

// A large file whose download is cut at 80 % on every try of a first run, which fails and leaves its part.
class ResumeAcrossRunsTest : public ClientUpdateTest {
protected:
    // 2621440 bytes (2.5 MiB). cut is 80 % of that, 2097152 bytes.
    const std::string content = std::string(1536 * 1024, 'a') + std::string(1024 * 1024, 'b');
    const std::size_t cut = content.size() * 8 / 10;

    // Builds the part path for gross.mul at the top of the client folder. Its key is the quoted
    // SHA-1 of the content, which the fake space uses as the etag, as the If-Range header below
    // confirms.
    std::filesystem::path PartFor(const std::string& fileContent) const {
        return DownloadPartPath(Local("gross.mul").lexically_normal(), "",
                                "\"" + Sha1Hex(fileContent) + "\"");
    }

    // Every GET drops at cut, so four tries fail and Run throws. The part keeps the cut bytes and
    // the target file is never created. The overrides are cleared so that later runs get the whole
    // content.
    void FirstRunLeavesAPart() {
        space.AddFile("gross.mul", content);
        space.Override("GET", "gross.mul", ScriptedResponse::PartialBodyThenDrop(content, cut));
        EXPECT_THROW(Run(), net::HttpError);
        space.ClearOverrides();
        ASSERT_TRUE(std::filesystem::exists(PartFor(content)));
        EXPECT_EQ(std::filesystem::file_size(PartFor(content)), cut);
        EXPECT_FALSE(std::filesystem::exists(Local("gross.mul")));
        // Three retry lines say the download is tried four times in all: "(2 von 4)" up to "(4 von
        // 4)".
        EXPECT_THAT(LinesWith("Verbindung unterbrochen, neuer Versuch "),
                    ElementsAre("(2 von 4): " + Shown("gross.mul"), "(3 von 4): " + Shown("gross.mul"),
                                "(4 von 4): " + Shown("gross.mul")));
        window.ClearSent();
    }
};

// The next run makes a single GET with "Range: bytes=2097152-" and an If-Range of the same etag,
// completes the file from the part, and removes the part.
TEST_F(ResumeAcrossRunsTest, TheNextRunContinuesThePartWhileTheCloudsEtagIsUnchanged) {
    FirstRunLeavesAPart();
    const std::size_t requestsBefore = space.RequestsFor("GET", "gross.mul").size();
    Run();
    EXPECT_TRUE(ReadAll(Local("gross.mul")) == content);
    const auto requests = space.RequestsFor("GET", "gross.mul");
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back().Header("Range"), "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(requests.back().Header("If-Range"), "\"" + Sha1Hex(content) + "\"");
    EXPECT_FALSE(std::filesystem::exists(PartFor(content)));
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
}

// New content gives a new etag, so the old part cannot continue. The file is fetched whole without
// a Range header, the old part is deleted, and no part remains for the new etag.
TEST_F(ResumeAcrossRunsTest, AChangedEtagDiscardsThePart) {
    FirstRunLeavesAPart();
    const std::string changed = std::string(2 * 1024 * 1024, 'c');
    space.AddFile("gross.mul", changed);
    Run();
    EXPECT_TRUE(ReadAll(Local("gross.mul")) == changed);
    EXPECT_FALSE(space.RequestsFor("GET", "gross.mul").back().HasHeader("Range"));
    EXPECT_FALSE(std::filesystem::exists(PartFor(content))) << "a part no run can use stayed";
    EXPECT_FALSE(std::filesystem::exists(PartFor(changed)));
}

// The server sends cut bytes and then stalls. The test waits up to ten seconds (1000 × 10 ms) for
// a .tmp file of exactly cut bytes, then requests a stop. The run throws HttpCancelledError, and
// the part remains for the next run to resume.
TEST_F(ResumeAcrossRunsTest, APartOutlivesTheWindowClosingDuringTheDownload) {
    space.AddFile("gross.mul", content);
    space.OverrideNext("GET", "gross.mul", {ScriptedResponse::PartialBodyThenStall(content, cut)});
    std::stop_source stop;
    // The service gets the stop token. A stop requested through it cancels the transfer that is
    // under way.
    NextcloudService closing{space.Settings(), {}, stop.get_token()};
    // Runs the sync on another thread so that this thread can watch the folder and request the
    // stop; get() rethrows the run's exception.
    auto run = std::async(std::launch::async, [&] { closing.UpdateClientFiles(window, client); });
    // The part grows in a temporary file of the writer until all bytes sent so far have arrived.
    const auto arrived = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(client)) {
            if (entry.path().filename().string().ends_with(".tmp") && entry.file_size() == cut) {
                return true;
            }
        }
        return false;
    };
    for (int wait = 0; wait < 1000 && !arrived(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(arrived());
    stop.request_stop();
    EXPECT_THROW(run.get(), net::HttpCancelledError);
    ASSERT_TRUE(std::filesystem::exists(PartFor(content)));

    window.ClearSent();
    Run();
    EXPECT_TRUE(ReadAll(Local("gross.mul")) == content);
    EXPECT_EQ(space.RequestsFor("GET", "gross.mul").back().Header("Range"),
              "bytes=" + std::to_string(cut) + "-");
}

// otherRun holds the lock on the folder's lock file for the whole test. The run sends one line and
// ends: no PROPFIND is made, fremd.mul stays, and no REMOVED folder is created.
TEST_F(ClientUpdateTest, ASecondRunOnALockedFolderEndsAtOnceAndMovesNothing) {
    space.AddFile("art.mul", "art");
    WriteLocal("fremd.mul", "gehört dem anderen Lauf");
    const auto otherRun = platform::TryLockFile(client / kSyncLockFileName);
    ASSERT_TRUE(otherRun);
    Run();
    EXPECT_EQ(window.SentLines().back(),
              "Der Client-Ordner wird gerade von einem anderen Launcher abgeglichen");
    EXPECT_EQ(space.RequestCount("PROPFIND"), 0U);
    EXPECT_TRUE(std::filesystem::exists(Local("fremd.mul")));
    EXPECT_FALSE(std::filesystem::exists(Local("REMOVED")));
}

// A run in a process of its own ends long before this, and says far less.
constexpr std::chrono::minutes kProbePatience{5};
// Caps a probe's captured output at 1 MiB (1 << 20 bytes).
constexpr std::size_t kProbeOutputLimit = 1 << 20;

// Two launchers on one client folder, each a process of its own: the first is held up by the server in
// the middle of its downloads while the second starts.
TEST_F(ClientUpdateTest, ASecondLauncherOnTheSameFolderEndsAtOnceWhileTheFirstCompletes) {
    space.AddFile("art.mul", "art");
    space.AddFile("langsam.mul", std::string(200000, 'l'));
    WriteLocal("alt.mul", "nicht mehr in der Cloud");
    std::promise<void> release;
    // Holds every GET of langsam.mul until release is set, so the first probe stays inside its run
    // while holding the lock.
    space.HoldDownloads("langsam.mul", release.get_future().share());
    // Each run is a process of its own, as a second launcher is; it tells its lines on standard output.
    const auto probe = [&] {
        return platform::AskProgram(
            {.program = PathFromUtf8(SYNC_RUN_PROBE_PATH),
             .arguments = {space.Settings().cloudBaseAddress, testkit::HttpsTestServer::CaBundlePath(),
                           kFolderPath, Utf8FromPath(client)}},
            kProbePatience, kProbeOutputLimit);
    };
    auto first = std::async(std::launch::async, probe);
    // Waits up to ten seconds for the first probe's GET of langsam.mul. Only then is its lock
    // surely held when the second starts.
    for (int wait = 0; wait < 1000 && space.RequestsFor("GET", "langsam.mul").empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(space.RequestsFor("GET", "langsam.mul").empty())
        << "the first run never asked for the held file";

    // The second probe runs while the first is held. Only after it returns are the held downloads
    // released.
    const auto second = probe();
    release.set_value();
    const auto firstAnswer = first.get();

    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(second.output, "Der Client-Ordner wird gerade von einem anderen Launcher abgeglichen" +
                                 std::string(platform::LineBreak()));
    EXPECT_EQ(firstAnswer.exitCode, 0);
    EXPECT_THAT(firstAnswer.output, HasSubstr("Dateiabgleich abgeschlossen"));
    EXPECT_THAT(firstAnswer.output, Not(HasSubstr("Fehler")));
    EXPECT_EQ(ReadAll(Local("langsam.mul")), std::string(200000, 'l'));
    // alt.mul is moved once, by the first run. The second made no change to the folder.
    EXPECT_EQ(ReadAll(Local("REMOVED/alt.mul")), "nicht mehr in der Cloud") << "moved by the first run only";
    EXPECT_THAT(TemporaryFilesBelow(client), IsEmpty());
}

// What the clean-up does with a file whose name looks like one of the launcher's own.
enum class Fate {
    Removed,        // a leftover of the launcher: a temporary file or a part of a file the cloud lists
    Stays,          // the player's, in a folder that holds no cloud file
    MovedToRemoved, // the player's, in a folder of the cloud's files: like any file the cloud does not list
};

// A file to plant in the client folder, and what the clean-up must do with it.
struct LookalikeCase {
    std::string path; // relative to the client folder
    Fate fate;
};

// The cloud lists art.mul, Maps/trammel.mul and a long name of 234 bytes in Maps. Temporary files
// of the launcher keep at most 200 bytes of the target's name: the 200-byte stem is a leftover and
// is removed, while the 199-byte stem matches no listed file and is moved.
TEST_F(ClientUpdateTest, LeftoversOfAKilledRunAreRemovedAndThePlayersLookalikesAreNot) {
    const std::string longName = std::string(230, 'l') + ".mul";
    space.AddFile("art.mul", "art");
    space.AddFile("Maps/trammel.mul", "trammel");
    space.AddFile("Maps/" + longName, "lang");
    // Builds the name of a part for the given file and folder, keyed by an etag the cloud does not
    // have.
    const auto partName = [&](const std::string& relativeFolder, const std::string& name) {
        return DownloadPartPath(Local(relativeFolder) / name, relativeFolder, "\"eine ältere Fassung\"")
            .filename()
            .string();
    };
    // Removed: temporary files and parts of files listed in the same folder. Stays: anything in a
    // folder without cloud files. MovedToRemoved: lookalikes that match no file listed in their
    // own folder. That covers a part keyed for the top folder but lying in Maps, and a lock-named
    // file in Maps, since the run's lock is the top one.
    const std::vector<LookalikeCase> cases = {
        {".art.mul.4711-0.tmp", Fate::Removed},
        {"Maps/.trammel.mul.12-345.tmp", Fate::Removed},
        {"Maps/." + longName.substr(0, 200) + ".1-2.tmp", Fate::Removed},
        {partName("", "art.mul"), Fate::Removed},
        {"Maps/" + partName("Maps", longName), Fate::Removed},

        {"Notizen/.tagebuch.2024-12.tmp", Fate::Stays},
        {"Notizen/.karte.0123456789abcdef.part", Fate::Stays},
        {"Notizen/.art.mul.4711-0.tmp", Fate::Stays},
        {"Notizen/" + partName("", "art.mul"), Fate::Stays},
        {"REMOVED/.alt.mul.99-3.tmp", Fate::Stays},
        {"Eigenes/art.mul.tmp", Fate::Stays},
        {"Eigenes/.notizen.tmp", Fate::Stays},
        {"Eigenes/.x.12a-3.tmp", Fate::Stays},
        {"Eigenes/spielstand.part", Fate::Stays},
        {"Eigenes/.art.mul.0123456789ABCDEF.part", Fate::Stays},
        {"Eigenes/.art.mul.0123.part", Fate::Stays},

        {".tagebuch.2024-12.tmp", Fate::MovedToRemoved},
        {".map0.mul.12-345.tmp", Fate::MovedToRemoved},
        {partName("", "karte.mul"), Fate::MovedToRemoved},
        {"Maps/.art.mul.1-2.tmp", Fate::MovedToRemoved},
        {"Maps/" + partName("", "art.mul"), Fate::MovedToRemoved},
        {"Maps/." + longName.substr(0, 199) + ".1-2.tmp", Fate::MovedToRemoved},
        {"Maps/" + std::string(kSyncLockFileName), Fate::MovedToRemoved},
    };
    for (const auto& lookalike : cases) {
        WriteLocal(lookalike.path, "rest");
    }

    Run();

    std::vector<std::string> expectedMoves;
    for (const auto& [path, fate] : cases) {
        const auto removed = Local("REMOVED/" + path);
        switch (fate) {
        case Fate::Removed:
            EXPECT_FALSE(std::filesystem::exists(Local(path))) << path;
            EXPECT_FALSE(std::filesystem::exists(removed)) << path;
            break;
        case Fate::Stays:
            EXPECT_EQ(ReadAll(Local(path)), "rest") << path;
            break;
        case Fate::MovedToRemoved:
            EXPECT_FALSE(std::filesystem::exists(Local(path))) << path;
            EXPECT_EQ(ReadAll(removed), "rest") << path;
            expectedMoves.push_back(Shown(path) + " => " + Shown("REMOVED/" + path));
            break;
        }
    }
    EXPECT_THAT(LinesWith("Datei existiert nicht in der Cloud und wird verschoben: "),
                testing::UnorderedElementsAreArray(expectedMoves));
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
    // The run's own lock file at the top of the client folder is gone once the run is over.
    EXPECT_FALSE(std::filesystem::exists(Local(std::string(kSyncLockFileName))))
        << "the run's lock stayed behind";
}

// Someone who can write the client folder (a shared game folder) puts a link where the part of a
// download would be.
TEST_F(ClientUpdateTest, ALinkAtAPartsNameIsRemovedAndNothingOutsideTheFolderIsWritten) {
    if (!testkit::CanMakeSymbolicLinks()) {
        GTEST_SKIP() << testkit::kNoSymbolicLinks;
    }
    const std::string content = "neue Daten";
    space.AddFile("a.mul", content);
    const auto victim = client.parent_path() / "victim.txt";
    std::ofstream(victim) << "des Spielers";
    // Keyed by the quoted SHA-1 of the content, the etag the fake space gives a.mul.
    const auto part = DownloadPartPath(Local("a.mul").lexically_normal(), "", "\"" + Sha1Hex(content) + "\"");
    std::filesystem::create_symlink("../victim.txt", part);

    Run();

    EXPECT_EQ(ReadAll(victim), "des Spielers");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(Local("a.mul"))));
    EXPECT_EQ(ReadAll(Local("a.mul")), content);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(part))) << "the link stayed";
    EXPECT_EQ(window.SentLines().back(), "Dateiabgleich abgeschlossen");
}

// A link at the lock's name ends the run with a line naming the lock. The link's target is not
// created and the link is left in place. No PROPFIND is made, and alt.mul is not moved.
TEST_F(ClientUpdateTest, ALinkAtTheLocksNameEndsTheRunWithALineAndMakesNothingOutsideTheFolder) {
    if (!testkit::CanMakeSymbolicLinks()) {
        GTEST_SKIP() << testkit::kNoSymbolicLinks;
    }
    space.AddFile("art.mul", "art");
    WriteLocal("alt.mul", "nicht mehr in der Cloud");
    const auto lock = Local(std::string(kSyncLockFileName));
    std::filesystem::create_symlink("../fremd.lock", lock);

    Run();

    EXPECT_EQ(window.SentLines().back(), "Der Client-Ordner wird nicht abgeglichen: Die Sperrdatei '" +
                                             lock.string() +
                                             "' ist keine gewöhnliche Datei (etwa ein Verweis). Bitte "
                                             "diesen Eintrag entfernen!");
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(client.parent_path() / "fremd.lock")));
    EXPECT_TRUE(std::filesystem::is_symlink(lock)) << "not the launcher's to remove";
    EXPECT_EQ(space.RequestCount("PROPFIND"), 0U);
    EXPECT_EQ(ReadAll(Local("alt.mul")), "nicht mehr in der Cloud");
}

// Names whose first 200 bytes are equal end up cut to the same stem in the part's name; the key beside
// the stem tells them apart.
TEST(DownloadPartNames, TwoFilesWithTheSameEtagNeverShareAPart) {
    // One etag for every name, so only the names can set the parts apart.
    const std::string etag = "\"5d41402abc4b2a76b9719d911017c592\"";
    const std::string shared(200, 'n');
    struct Pair {
        std::string name;
        std::string relativeFolder;
        std::string first;
        std::string second;
    };
    // Three pairs share a cut stem: names that differ only after 200 bytes; a 200-byte name and
    // the same name plus ".mul"; and 199 shared bytes followed by a two-byte letter, so the cut at
    // 200 falls inside the letter.
    const std::vector<Pair> pairs = {
        {"names that differ after 200 bytes", "", shared + "-eins.mul", shared + "-zwei.mul"},
        {"a name and a longer one that starts with it", "Maps", shared, shared + ".mul"},
        {"letters of two bytes cut after their first", "Maps/Extra", shared.substr(1) + "ä.mul",
         shared.substr(1) + "ö.mul"},
    };
    // Only paths are built here and nothing is created, so the folder need not exist.
    const std::filesystem::path client = "/spiel/client";
    for (const auto& pair : pairs) {
        const auto folder = pair.relativeFolder.empty() ? client : client / pair.relativeFolder;
        const auto first = DownloadPartPath(folder / pair.first, pair.relativeFolder, etag);
        const auto second = DownloadPartPath(folder / pair.second, pair.relativeFolder, etag);
        EXPECT_NE(first, second) << pair.name;
        for (const auto& part : {first, second}) {
            EXPECT_EQ(part.parent_path(), folder) << pair.name;
            // Each part's name must fit in 255 bytes and must be recognised as a part name, as the
            // clean-up needs.
            EXPECT_LE(part.filename().string().size(), 255U) << pair.name;
            EXPECT_TRUE(IsDownloadPartName(part.filename().string())) << pair.name;
        }
    }
}

// 300000 + 5000 bytes are downloaded. gleich.mul is equal and adds its 6 bytes to total and
// handled only, so the last report reads 305000, 305006 and 305006, with no file named.
TEST_F(ClientUpdateTest, TheDataAmountsOfARunReachThePageWithoutALogEntry) {
    space.AddFile("a.mul", std::string(300000, 'a'));
    space.AddFile("b.mul", std::string(5000, 'b'));
    space.AddFile("gleich.mul", "gleich");
    WriteLocal("gleich.mul", "gleich");
    Run();
    std::vector<nlohmann::json> reports;
    for (const auto& message : window.SentMessages()) {
        if (message.MessageType == PhotinoMessageType::DOWNLOADPROGRESS) {
            // A progress message without a text parses as JSON null.
            reports.push_back(nlohmann::json::parse(message.Message.value_or("null")));
        }
    }
    ASSERT_FALSE(reports.empty());
    const auto& last = reports.back();
    EXPECT_EQ(last["downloaded"], 305000);
    EXPECT_EQ(last["total"], 305006);
    EXPECT_EQ(last["handled"], 305006);
    EXPECT_EQ(last["file"], "");
    for (const auto& report : reports) {
        for (const char* member :
             {"downloaded", "speed", "handled", "total", "remainingSeconds", "fileDownloaded", "fileSize"}) {
            EXPECT_TRUE(report[member].is_number()) << member;
        }
    }
}

// Points the service at the test server's origin and trusts the server's CA bundle.
BuildSettings SettingsFor(const testkit::HttpsTestServer& server) {
    BuildSettings settings;
    settings.cloudBaseAddress = server.Origin();
    settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
    return settings;
}

// drives is the JSON body the server answers with; id is the space id expected, or none.
struct SpaceCase {
    std::string name;
    nlohmann::json drives;
    std::optional<std::string> id;
    std::string line; // when nothing is found
};

// Names are matched without regard to case, and the first of two matches wins. Names without the
// plus or with a trailing blank do not match. An entry without an id is listed by name but not
// taken. When a space is found, no line is sent, the path is built below /dav/spaces/<id>, and the
// id is kept until Logout.
TEST(SpaceLookup, FindsTheClientSpaceByNameOrSaysWhatThereIs) {
    const std::string notFound = "Der Space '+client' wurde nicht gefunden - verfügbar sind '";
    const std::string operatorHint = "'. Bitte den Serverbetreiber informieren!";
    const std::vector<SpaceCase> cases = {
        {"upper case", {{"value", {{{"id", "a"}, {"name", "+CLIENT"}}}}}, "a", ""},
        {"first of two",
         {{"value", {{{"id", "a"}, {"name", "+Client"}}, {{"id", "b"}, {"name", "+client"}}}}},
         "a",
         ""},
        {"others only",
         {{"value", {{{"id", "h"}, {"name", "Home"}}, {{"id", "s"}, {"name", "Shared"}}}}},
         std::nullopt,
         notFound + "Home', 'Shared" + operatorHint},
        {"near names",
         {{"value", {{{"id", "c"}, {"name", "client"}}, {{"id", "d"}, {"name", "+client "}}}}},
         std::nullopt,
         notFound + "client', '+client " + operatorHint},
        {"no value", nlohmann::json::object(), std::nullopt, notFound + operatorHint},
        {"empty value", {{"value", nlohmann::json::array()}}, std::nullopt, notFound + operatorHint},
        {"without id",
         {{"value", {{{"name", "+client"}}}}},
         std::nullopt,
         notFound + "+client" + operatorHint},
    };
    for (const auto& spaceCase : cases) {
        // A fresh server per case answers every request with that case's JSON.
        testkit::HttpsTestServer server(
            [&](const auto&) { return ScriptedResponse::Json(200, spaceCase.drives.dump()); });
        NextcloudService service(SettingsFor(server));
        testkit::FakeWindow window;
        testkit::OutputCapture capture;
        EXPECT_EQ(service.FetchWebdavSpaceId(window), spaceCase.id) << spaceCase.name;
        capture.Stop();
        if (spaceCase.id) {
            EXPECT_THAT(window.SentLines(), IsEmpty()) << spaceCase.name;
            EXPECT_EQ(service.FetchSpacePath(window, "/Varnholm"),
                      "/dav/spaces/" + *spaceCase.id + "/Varnholm");
            EXPECT_EQ(server.RequestCount(), 1u) << "held until logout";
            service.Logout();
            EXPECT_EQ(service.FetchWebdavSpaceId(window), spaceCase.id);
            EXPECT_EQ(server.RequestCount(), 2u) << "asked again after logout";
            const auto request = server.Requests().front();
            EXPECT_EQ(request.target, "/graph/v1.0/me/drives?$filter=driveType%20eq%20%27project%27");
            EXPECT_EQ(request.Header("OCS-APIREQUEST"), "true");
        } else {
            EXPECT_THAT(window.SentLines(), ElementsAre(spaceCase.line)) << spaceCase.name;
            EXPECT_EQ(service.SpaceId(), std::nullopt);
        }
    }
}

// A 503 from the drives query gives no space path. The line names the method, the full address and
// the reason phrase.
TEST(SpaceLookup, AStatusOutsideSuccessIsReported) {
    testkit::HttpsTestServer server([](const auto&) { return ScriptedResponse::Text(503, ""); });
    NextcloudService service(SettingsFor(server));
    testkit::FakeWindow window;
    testkit::OutputCapture capture;
    EXPECT_EQ(service.FetchSpacePath(window, "/Varnholm"), std::nullopt);
    capture.Stop();
    EXPECT_THAT(
        window.SentLines(),
        ElementsAre("Die Spaces der Cloud konnten nicht abgefragt werden: GET '" + server.Origin() +
                    "/graph/v1.0/me/drives?$filter=driveType%20eq%20%27project%27' - 'Service Unavailable'"));
}

} // namespace
} // namespace launcher::sync
