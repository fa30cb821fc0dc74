// The listing with several requests in flight, against a cloud that answers subfolders in another order
// than they were asked for: what comes out is what a walk one request at a time gives.

#include "sync/ClientSpace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace launcher::sync {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// What a walk gave: its items in order, its lines in order, and how it ended.
struct Walked {
    std::vector<std::string> items;
    std::vector<std::string> lines;
    std::string failure;
    bool operator==(const Walked&) const = default;
};

void PrintTo(const Walked& walked, std::ostream* out) {
    *out << testing::PrintToString(walked.items) << " lines " << testing::PrintToString(walked.lines)
         << " failure '" << walked.failure << "'";
}

struct MisbehaviourCase {
    std::string name;
    std::string folder; // below the game folder; empty for the game folder itself
    std::optional<ScriptedResponse> answer;
};

class ParallelListing : public testing::TestWithParam<MisbehaviourCase> {
protected:
    ParallelListing() {
        for (const std::string file :
             {"a.mul", "Karten/b.mul", "Karten/Tief/c.mul", "Karten/Tief/Tiefer/d.mul", "Karten/z.mul",
              "Musik/e.mp3", "Musik/f.mp3", "Musik/Alt/g.mp3", "Zeug/h.txt", "Zeug/Mehr/i.txt",
              "Zeug/Mehr/j.txt", "zz.mul"}) {
            space.AddFile(file, "Inhalt von " + file);
        }
        space.AddFolder("Leer");
        space.AddFolder("Zeug/Leer");
        client.SetRetryPolicy(net::RetryPolicy{.maximumAttempts = 2,
                                               .firstWait = std::chrono::milliseconds(1),
                                               .longestRetryAfter = std::chrono::seconds(1)});
    }

    Walked Walk(std::size_t requestsInFlight) {
        Walked walked;
        try {
            RemoteListing listing(
                webDav, properties, "", kFolderPath, true,
                [&](const std::string& line) { walked.lines.push_back(line); }, {}, requestsInFlight);
            while (const auto item = listing.Next()) {
                walked.items.push_back(item->relativeFolder + "|" + GetResourceName(item->resource));
            }
        } catch (const ListingError& failure) {
            walked.failure = std::string("ListingError: ") + failure.what();
        } catch (const net::HttpError&) {
            // The text names the connection, which differs between two walks.
            walked.failure = "HttpError";
        }
        return walked;
    }

    FakeClientSpace space;
    net::HttpClient client{net::MakeCurlTransport({.caBundle = space.Settings().caBundle}), space.Origin()};
    net::WebDavClient webDav{client};
    const std::vector<net::XmlName> properties = ListingProperties();
};

TEST_P(ParallelListing, GivesTheItemsLinesAndFailuresOfAWalkOneRequestAtATime) {
    if (GetParam().answer) {
        space.Override("PROPFIND", GetParam().folder, *GetParam().answer);
    }
    const Walked oneAtATime = Walk(1);
    ASSERT_FALSE(oneAtATime.items.empty() && oneAtATime.failure.empty());
    for (const unsigned seed : {1U, 2U, 3U}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        space.DelayListingsOfSubfolders(seed, 20ms);
        EXPECT_EQ(Walk(4), oneAtATime);
        EXPECT_EQ(Walk(2), oneAtATime);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AnsweredInRandomOrder, ParallelListing,
    testing::Values(
        MisbehaviourCase{"AllAnswered", "", std::nullopt},
        MisbehaviourCase{"SubfolderRefused", "Karten/Tief", ScriptedResponse::Text(500, "kaputt")},
        MisbehaviourCase{"SubfolderDropsTheConnection", "Musik", ScriptedResponse::CloseWithoutAnswer()},
        MisbehaviourCase{"GameFolderRefused", "", ScriptedResponse::Text(503, "Wartung")}),
    [](const testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

TEST(ParallelListingRequests, AskForEveryFolderOnceAndForNothingBeyondTheDepthLimit) {
    FakeClientSpace space;
    space.AddFile("Eins/Zwei/Drei/tief.mul", "tief");
    space.AddFile("oben.mul", "oben");
    net::HttpClient client{net::MakeCurlTransport({.caBundle = space.Settings().caBundle}), space.Origin()};
    const net::WebDavClient webDav{client};
    const auto properties = ListingProperties();

    RemoteListing whole(webDav, properties, "", kFolderPath, true, {}, {}, 4);
    std::vector<std::string> items;
    while (const auto item = whole.Next()) {
        items.push_back(item->relativeFolder + "|" + GetResourceName(item->resource));
    }
    EXPECT_THAT(items, ElementsAre("Eins/Zwei/Drei|tief.mul", "|oben.mul"));
    EXPECT_EQ(space.RequestCount("PROPFIND"), 4u);

    // Two levels allowed: the walk fails at the third, and no request went beyond it.
    RemoteListing limited(webDav, properties, "", kFolderPath, true, {}, ListingLimits{.depth = 2}, 4);
    EXPECT_THROW(
        {
            while (limited.Next()) {
            }
        },
        ListingError);
    EXPECT_EQ(space.RequestCount("PROPFIND"), 4u + 3u);
}

// More subfolders than the listing holds answers for: once the walk has taken some, the listing asks
// for the next ones ahead again, up to its bound, instead of leaving the rest to the walk one by one.
TEST(ParallelListingRequests, KeepAskingAheadPastTheFirstAnswersOfALargeFolder) {
    constexpr std::size_t kSubfolders = 60;
    constexpr std::size_t kRequestsInFlight = 2;
    // The answers the listing holds ahead of its walk at most, with few requests in flight.
    constexpr std::size_t kAnswersAhead = 16;
    constexpr std::size_t kTaken = 24;
    FakeClientSpace space;
    for (std::size_t index = 0; index < kSubfolders; ++index) {
        space.AddFile("Ordner" + std::string(index < 10 ? "0" : "") + std::to_string(index) + "/datei.mul",
                      "Inhalt");
    }
    net::HttpClient client{net::MakeCurlTransport({.caBundle = space.Settings().caBundle}), space.Origin()};
    const net::WebDavClient webDav{client};
    const auto properties = ListingProperties();

    RemoteListing listing(webDav, properties, "", kFolderPath, true, {}, {}, kRequestsInFlight);
    for (std::size_t taken = 0; taken < kTaken; ++taken) {
        const auto item = listing.Next();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->relativeFolder,
                  "Ordner" + std::string(taken < 10 ? "0" : "") + std::to_string(taken));
    }
    // The game folder, the folders taken, and a full set of answers ahead of the walk.
    const std::size_t expected = 1 + kTaken + kAnswersAhead;
    ASSERT_TRUE(space.WaitForRequests(expected)) << space.RequestCount("PROPFIND") << " requests";
    EXPECT_EQ(space.RequestCount("PROPFIND"), expected);
}

} // namespace
} // namespace launcher::sync
