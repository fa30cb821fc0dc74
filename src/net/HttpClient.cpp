/*
 * Every exchange of an HttpClient passes through here. Prepare resolves the address against the
 * base and puts a snapshot of the default headers in front of the request's own. Perform then
 * hands the request to the handler chain with one stop token covering both the client's stop and
 * the request's. Whole-body sends of a repeatable method loop in PerformWithRetries, which asks
 * the retry policy for a wait after a passing status or a passing failure cause; streamed sends go
 * once. The file also builds the German lines for failure causes and refused statuses.
 */
#include "net/HttpClient.h"

#include "common/Text.h"
#include "net/Retry.h"
#include "net/Url.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <stop_token>

namespace launcher::net {
namespace {

// Matches names without regard to case, so a request header "accept" hides a default "Accept" in
// Prepare.
bool Contains(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
}

// The absolute address of a request, or HttpTransportError: a request without a valid address is an
// exchange that cannot take place.
std::string RequestUri(const std::string& baseAddress, const std::string& uri) {
    // Checked before IsAbsoluteUri, so an empty address is never resolved against the base.
    if (uri.empty()) {
        throw HttpTransportError("Die Anfrage hat keine Adresse");
    }
    if (IsAbsoluteUri(uri)) {
        return uri;
    }
    // A relative address with no base to resolve against cannot form a request.
    if (baseAddress.empty()) {
        throw HttpTransportError("'" + uri +
                                 "' ist keine absolute Adresse und der Client hat keine Basisadresse");
    }
    // A malformed address surfaces as HttpTransportError with cause Invalid, so callers need to
    // catch only HttpError kinds.
    try {
        return ResolveUri(baseAddress, uri);
    } catch (const UriFormatError& error) {
        throw HttpTransportError(error.what());
    }
}

} // namespace

// Returns the first field of that name; later fields with the same name are never seen.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
    const auto found = std::find_if(headers.begin(), headers.end(),
                                    [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

// The policy is held through a pointer because the header only declares RetryPolicy; it starts as
// a default-constructed policy.
HttpClient::HttpClient(std::unique_ptr<HttpHandler> handler, std::string baseAddress, std::stop_token stop)
    : handler_(std::move(handler)), retries_(std::make_unique<RetryPolicy>()),
      baseAddress_(std::move(baseAddress)), stop_(std::move(stop)) {
    if (!handler_) {
        throw std::invalid_argument("HttpClient needs a handler chain");
    }
}

HttpClient::~HttpClient() = default;

void HttpClient::SetRetryPolicy(const RetryPolicy& policy) {
    *retries_ = policy;
}

RetryPolicy HttpClient::Retries() const {
    return *retries_;
}

// A replacement keeps the field's position but takes the new spelling of the name: setting
// "user-agent" over "User-Agent" sends "user-agent".
void HttpClient::SetDefaultHeader(const std::string& name, const std::string& value) {
    const std::lock_guard lock(headersMutex_);
    const auto existing =
        std::find_if(defaultHeaders_.begin(), defaultHeaders_.end(),
                     [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
    if (existing == defaultHeaders_.end()) {
        defaultHeaders_.emplace_back(name, value);
    } else {
        *existing = {name, value};
    }
}

// Removes every field of that name, not just the first.
void HttpClient::RemoveDefaultHeader(std::string_view name) {
    const std::lock_guard lock(headersMutex_);
    std::erase_if(defaultHeaders_, [&](const auto& field) { return EqualsIgnoringCase(field.first, name); });
}

// Returns a copy taken under the lock, so a request keeps its snapshot while other threads change
// the defaults.
HttpHeaders HttpClient::DefaultHeaders() const {
    const std::lock_guard lock(headersMutex_);
    return defaultHeaders_;
}

// The default headers come first; a default header that the request sets itself is left out, so the
// request's own value wins instead of being sent twice.
HttpRequest HttpClient::Prepare(HttpRequest request) const {
    request.uri = RequestUri(baseAddress_, request.uri);
    // Example: defaults {Accept: a, User-Agent: x} and request {accept: b} give {User-Agent: x,
    // accept: b}.
    HttpHeaders headers = DefaultHeaders();
    std::erase_if(headers, [&](const auto& field) { return Contains(request.headers, field.first); });
    headers.insert(headers.end(), std::make_move_iterator(request.headers.begin()),
                   std::make_move_iterator(request.headers.end()));
    request.headers = std::move(headers);
    return request;
}

HttpResponse HttpClient::Send(HttpRequest request) {
    // Other methods, such as POST, are sent exactly once, because repeating them could act twice.
    if (!IsRepeatableMethod(request.method)) {
        return Perform(std::move(request), nullptr);
    }
    return PerformWithRetries(request);
}

// Each try sends a copy, since the handler chain may change the request it is given.
HttpResponse HttpClient::PerformWithRetries(HttpRequest& request) {
    // Built from the unprepared request, so a relative address appears as given.
    const std::string name = request.method + " " + request.uri;
    // WaitBeforeAttempt gets the number of the next try; no wait means the tries are used up. In
    // that case a passing status is returned as the answer, and a failure is rethrown.
    for (int attempt = 1;; ++attempt) {
        std::optional<std::chrono::milliseconds> wait;
        try {
            // Perform takes the request by value, so the loop keeps its own request intact for the
            // next try.
            HttpResponse response = Perform(request, nullptr);
            if (!IsPassingStatus(response.statusCode) ||
                !(wait = WaitBeforeAttempt(*retries_, attempt + 1, RetryAfterOf(response.headers)))) {
                return response;
            }
        } catch (const HttpError& error) {
            if (!IsPassingCause(error.Cause()) ||
                !(wait = WaitBeforeAttempt(*retries_, attempt + 1, std::nullopt))) {
                throw;
            }
        }
        // The wait watches both the client's stop and the request's cancellation, so a stop also
        // ends the pause between tries.
        WaitUnlessStopped(*wait, stop_, request.cancellation, name);
    }
}

// Never repeated: a consumer that has already taken chunks cannot take the body again.
HttpResponse HttpClient::Send(HttpRequest request, HttpBodyConsumer& consumer) {
    return Perform(std::move(request), &consumer);
}

// The handler chain sees one token that stops when the client's or the request's does. Only when both
// can stop is a combined one needed: a source of its own, stopped by a callback on each of them, which
// lives as long as the exchange.
HttpResponse HttpClient::Perform(HttpRequest request, HttpBodyConsumer* consumer) {
    HttpRequest prepared = Prepare(std::move(request));
    // The client can never stop, so the request's own token is passed on as it is.
    if (!stop_.stop_possible()) {
        return handler_->Send(prepared, consumer);
    }
    if (!prepared.cancellation.stop_possible()) {
        prepared.cancellation = stop_;
        return handler_->Send(prepared, consumer);
    }
    // A stop_callback runs at once when its token has already stopped, so a stop from before the
    // call is still seen. `combined` is declared before both callbacks, so it outlives them; they
    // deregister only after the handler has returned.
    std::stop_source combined;
    const auto stopCombined = [&combined] { combined.request_stop(); };
    const std::stop_callback onClientStop(stop_, stopCombined);
    const std::stop_callback onRequestStop(prepared.cancellation, stopCombined);
    prepared.cancellation = combined.get_token();
    return handler_->Send(prepared, consumer);
}

HttpResponse HttpClient::Get(const std::string& uri, std::stop_token cancellation) {
    HttpRequest request;
    request.method = "GET";
    request.uri = uri;
    request.cancellation = std::move(cancellation);
    return Send(std::move(request));
}

HttpResponse HttpClient::PostForm(const std::string& uri,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  std::stop_token cancellation) {
    HttpRequest request;
    request.method = "POST";
    request.uri = uri;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = FormUrlEncode(fields);
    request.cancellation = std::move(cancellation);
    return Send(std::move(request));
}

// Invalid, and any value outside the enum, fall through to the general line.
std::string TransferFailureText(TransferCause cause) {
    switch (cause) {
    case TransferCause::NameNotFound:
        return "Der Name des Servers konnte nicht aufgelöst werden";
    case TransferCause::CouldNotConnect:
        return "Keine Verbindung zum Server möglich";
    case TransferCause::Certificate:
        return "Das Zertifikat des Servers ist nicht vertrauenswürdig";
    case TransferCause::ConnectionCut:
        return "Die Verbindung zum Server ist während der Übertragung abgebrochen";
    case TransferCause::Stalled:
        return "Zeitüberschreitung: Der Server sendet keine Daten mehr oder zu langsam";
    case TransferCause::TimedOut:
        return "Zeitüberschreitung bei der Verbindung zum Server";
    case TransferCause::HttpStatus:
        return "Der Server hat die Anfrage abgelehnt";
    case TransferCause::TooManyRedirects:
        return "Der Server leitet zu oft weiter";
    case TransferCause::Stopped:
        return "Anfrage abgebrochen";
    case TransferCause::TooLarge:
        return "Die Antwort des Servers ist zu groß";
    case TransferCause::BodyMismatch:
        return "Der Server lieferte nicht die angefragten Daten";
    case TransferCause::ChecksumMismatch:
        return "Die heruntergeladenen Daten passen nicht zur Prüfsumme";
    case TransferCause::Invalid:
        break;
    }
    return "Die Übertragung ist fehlgeschlagen";
}

// The status and a numeric Retry-After are kept apart from the message, so a caller can decide on
// another try without parsing text.
HttpStatusError::HttpStatusError(const HttpResponse& response)
    : HttpError(TransferCause::HttpStatus, RefusalMessage(response)), statusCode_(response.statusCode),
      retryAfter_(RetryAfterOf(response.headers)) {}

HttpBodyTooLargeError::HttpBodyTooLargeError(const std::string& requestName)
    : HttpError(TransferCause::TooLarge,
                TransferFailureText(TransferCause::TooLarge) + " (" + requestName + ")") {}

HttpBodyMismatchError::HttpBodyMismatchError(const std::string& detail)
    : HttpError(TransferCause::BodyMismatch,
                TransferFailureText(TransferCause::BodyMismatch) + " (" + detail + ")") {}

HttpChecksumMismatchError::HttpChecksumMismatchError(const std::string& detail)
    : HttpError(TransferCause::ChecksumMismatch,
                TransferFailureText(TransferCause::ChecksumMismatch) + " (" + detail + ")") {}

// Example: GET of '/x' answered 404 gives "... mit dem Status 404 (Not Found)"; the bracket is
// left off when the reason phrase is empty.
std::string RefusalMessage(const HttpResponse& response) {
    std::string message = "Der Server antwortete auf " + response.method + " '" + response.requestUri +
                          "' mit dem Status " + std::to_string(response.statusCode);
    if (!response.reasonPhrase.empty()) {
        message += " (" + response.reasonPhrase + ")";
    }
    return message;
}

} // namespace launcher::net
