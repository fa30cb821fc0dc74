#pragma once

// When an exchange that failed is worth another try, and how long to wait before it.
//
// Only idempotent requests (GET, PROPFIND and the other reading methods) are ever repeated: a token
// request, a revocation or a sign-out changes state on the server and is sent once. Passing failures
// are a cut or refused connection, a stall, a time-out and the statuses 408, 429, 500, 502, 503 and 504;
// everything else (a certificate, 401, 403, 404, a name that does not resolve) fails at once.

#include "net/HttpClient.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string_view>

namespace launcher::net {

struct RetryPolicy {
    // Tries in all, the first included.
    int maximumAttempts = 4;
    // The wait before the second try; it doubles for each further one (about 1, 2 and 4 s), with some
    // jitter so that many launchers do not come back at the same moment.
    std::chrono::milliseconds firstWait{1000};
    // A server's Retry-After is honoured up to this; one that asks for longer ends the tries.
    std::chrono::seconds longestRetryAfter{60};
};

bool IsRepeatableMethod(std::string_view method);
bool IsPassingCause(TransferCause cause);
bool IsPassingStatus(int statusCode);

// The seconds of a Retry-After header, as a number or an HTTP date; nothing when absent or unreadable.
std::optional<std::chrono::seconds> RetryAfterOf(const HttpHeaders& headers);

// The wait before try number nextAttempt (2 for the first repetition), or nothing when the policy allows
// no further try: all tries used, or a Retry-After beyond the policy's longest.
std::optional<std::chrono::milliseconds> WaitBeforeAttempt(const RetryPolicy& policy, int nextAttempt,
                                                           std::optional<std::chrono::seconds> retryAfter);

// Sleeps for the duration unless either stop is requested first, which throws HttpCancelledError
// ("Anfrage abgebrochen: <what>").
void WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop,
                       const std::stop_token& alsoStop, const std::string& what);

} // namespace launcher::net
