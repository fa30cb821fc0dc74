#pragma once

// The game world's latest update news: the newest post of the forum's update series, as HTML for the
// start page.

#include "common/BuildSettings.h"
#include "net/HttpClient.h"

#include <stop_token>
#include <string>
#include <string_view>

namespace launcher::forum {

// The request for the newest post whose subtitle is "Update", relative to the forum API's address.
inline constexpr std::string_view kLatestUpdateRequest = "view/1?limit=1&sort=desc&subtitle=Update";
// What the page shows when the forum has no update post, or the newest one has no HTML.
inline constexpr std::string_view kNoUpdatesText = "Forum meldet keine Updates!";
// The start of the text that replaces the news when the forum cannot be read.
inline constexpr std::string_view kForumFailurePrefix = "Fehler beim Aufruf des Forums: ";

// The forum's answer body read as far as its first post: that post's HTML, or kNoUpdatesText for an
// empty array, a first element null, or a post without HTML (absent or null). The answer must be a JSON
// array whose first element, when there is one, is a well-formed ForumMessage (every member of its
// type, "written_at" in the forum's format); later elements are not read. Throws json::JsonReadError
// otherwise.
std::string LatestUpdateHtmlFromBody(std::string_view body);

// Threading: FetchLatestUpdateAsHTML may run on many threads at once.
class ForumService {
public:
    // The forum API lies at settings.websiteBaseAddress + "/forum/api/". A stop requested through stop
    // cancels every request of the service, running or to come.
    explicit ForumService(const BuildSettings& settings, std::stop_token stop = {});

    // The newest update post's HTML. Never throws: every failure, a cancellation too, yields
    // kForumFailurePrefix followed by what failed (its kind and message, and those of its causes). The
    // answer's status is not looked at; its body decides.
    std::string FetchLatestUpdateAsHTML();

    const std::string& ApiBaseAddress() const { return client_.BaseAddress(); }

private:
    net::HttpClient client_;
};

} // namespace launcher::forum
