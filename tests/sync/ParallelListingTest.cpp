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

} // namespace
} // namespace launcher::sync
