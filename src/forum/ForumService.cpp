/*
 * Fetches the newest forum update post and turns it into HTML for the start page, and never lets a
 * failure escape. FetchLatestUpdateAsHTML sends one GET through the service's HttpClient and hands
 * the body to LatestUpdateHtmlFromBody. On any exception it returns kForumFailurePrefix followed
 * by the text from Describe, which renders each failure with KindAndMessage and follows its chain
 * of std::nested_exception causes.
 */
#include "forum/ForumService.h"

#include "common/Failures.h"
#include "common/JsonRecords.h"
#include "common/Text.h"
#include "forum/FirstArrayElement.h"
#include "forum/ForumMessage.h"
#include "net/HttpLoggingHandler.h"

#include <exception>
#include <memory>

namespace launcher::forum {

namespace {

// Trailing slashes are stripped before joining, so a base such as "h/" gives "h/forum/api/" rather
// than a doubled slash.
std::string ForumApiBaseAddress(const BuildSettings& settings) {
    return WithoutTrailingSlashes(settings.websiteBaseAddress) + "/forum/api/";
}

// The kind of a failure in the player's words, and its message.
std::string KindAndMessage(std::exception_ptr failure) {
    // Rethrowing is how the exception's type is inspected; the first matching handler wins, so the
    // specific kinds come before std::exception, and the final catch-all covers anything not
    // derived from it.
    try {
        std::rethrow_exception(failure);
    } catch (const net::HttpTimeoutError& error) {
        return std::string("Zeitüberschreitung: ") + error.what();
    } catch (const net::HttpCancelledError& error) {
        return std::string("Abbruch: ") + error.what();
    } catch (const net::HttpError& error) {
        return std::string("Verbindungsfehler: ") + error.what();
    } catch (const json::JsonReadError& error) {
        return std::string("Unlesbare Antwort: ") + error.what();
    } catch (const OperationCancelled& error) {
        return std::string("Abbruch: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("Fehler: ") + error.what();
    } catch (...) {
        return "Unbekannter Fehler";
    }
}

// The failure and, after " ---> ", each failure nested in it.
std::string Describe(std::exception_ptr failure) {
    std::string description = KindAndMessage(failure);
    // A second rethrow checks whether the failure also carries a cause; a failure that is not a
    // nested_exception lands in the empty catch-all and ends the chain, as does a null nested_ptr.
    try {
        std::rethrow_exception(failure);
    } catch (const std::nested_exception& nested) {
        if (nested.nested_ptr()) {
            description += " ---> " + Describe(nested.nested_ptr());
        }
    } catch (...) {
    }
    return description;
}

} // namespace

// An empty array and a first element that yields no post or no HTML both give the fixed no-updates
// text; only unreadable JSON throws, from the readers.
std::string LatestUpdateHtmlFromBody(std::string_view body) {
    const auto firstElement = ReadFirstArrayElement(body);
    if (!firstElement) {
        return std::string(kNoUpdatesText);
    }
    const auto post = json::FromJson<ForumMessage>(*firstElement, json::Registry::Lean);
    if (!post || !post->HtmlBody) {
        return std::string(kNoUpdatesText);
    }
    return *post->HtmlBody;
}

ForumService::ForumService(const BuildSettings& settings, std::stop_token stop)
    : client_(net::MakeLoggingCurlHandler(settings.caBundle), ForumApiBaseAddress(settings),
              std::move(stop)) {}

std::string ForumService::FetchLatestUpdateAsHTML() {
    try {
        // The path is relative to the base address given in the constructor; the status is not
        // checked, so an error answer's body is read like any other.
        const net::HttpResponse response = client_.Get(std::string(kLatestUpdateRequest));
        return LatestUpdateHtmlFromBody(response.body);
    } catch (...) {
        // current_exception inside the catch-all captures whatever was thrown, a stop-token
        // cancellation included, so the caller always gets a string.
        return std::string(kForumFailurePrefix) + Describe(std::current_exception());
    }
}

} // namespace launcher::forum
