/*
 * Decides whether a failed HTTP exchange may be repeated and how long to wait first. The three
 * predicates sort the method, the transport cause and the status. RetryAfterOf reads a server's
 * Retry-After as seconds from now. WaitBeforeAttempt turns that value, or the policy's doubling
 * schedule, into a wait, and WaitUnlessStopped sleeps for it while either of two stop tokens can
 * end the sleep with HttpCancelledError.
 */
#include "net/Retry.h"

#include "common/Text.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace launcher::net {

namespace {

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the only form servers are to send. The calendar
// of the standard library makes it a moment without the system's time functions; a day beyond the
// month's end counts on into the next month.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(const std::string& text) {
    int day = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    char weekday[4] = {};
    char month[4] = {};
    char zone[4] = {};
    // All eight fields must be read and the zone must be GMT; the weekday is read but not compared
    // with the date.
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", weekday, &day, month, &year, &hour, &minute,
                    &second, zone) != 8 ||
        std::string_view(zone) != "GMT") {
        return std::nullopt;
    }
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto position = kMonths.find(month);
    // The month name must start at a multiple of three in kMonths, so "Nov" at 30 gives month 11,
    // while a slice across two names such as "anF" is refused.
    if (position == std::string_view::npos || position % 3 != 0 || !std::chrono::year(year).ok()) {
        return std::nullopt;
    }
    const std::chrono::sys_days firstOfMonth =
        std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(position / 3 + 1)) / 1;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        firstOfMonth + std::chrono::days(day - 1) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
        std::chrono::seconds(second));
}

double Jitter() {
    // Each thread has its own generator, seeded once, so concurrent retries share no state and
    // need no lock.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.8, 1.2)(generator);
}

} // namespace

bool IsRepeatableMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PROPFIND" || method == "OPTIONS";
}

bool IsPassingCause(TransferCause cause) {
    switch (cause) {
    case TransferCause::CouldNotConnect:
    case TransferCause::ConnectionCut:
    case TransferCause::Stalled:
    case TransferCause::TimedOut:
        return true;
    default:
        return false;
    }
}

bool IsPassingStatus(int statusCode) {
    switch (statusCode) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

std::optional<std::chrono::seconds> RetryAfterOf(const HttpHeaders& headers) {
    const auto value = FindHeader(headers, "Retry-After");
    if (!value) {
        return std::nullopt;
    }
    const std::string trimmed(Trim(*value));
    if (IsDigits(trimmed)) {
        // Up to nine digits fit a long. More become seconds::max, which WaitBeforeAttempt takes as
        // longer than the policy allows, so the tries end.
        return trimmed.size() > 9 ? std::chrono::seconds::max() : std::chrono::seconds(std::stol(trimmed));
    }
    const auto when = ParseHttpDate(trimmed);
    if (!when) {
        return std::nullopt;
    }
    const auto left = std::chrono::floor<std::chrono::seconds>(*when - std::chrono::system_clock::now());
    // A date already past gives zero, which means a retry at once.
    return std::max(left, std::chrono::seconds(0));
}

std::optional<std::chrono::milliseconds> WaitBeforeAttempt(const RetryPolicy& policy, int nextAttempt,
                                                           std::optional<std::chrono::seconds> retryAfter) {
    // Attempt 1 is the first try, so no wait can come before it.
    if (nextAttempt > policy.maximumAttempts || nextAttempt < 2) {
        return std::nullopt;
    }
    if (retryAfter) {
        if (*retryAfter > policy.longestRetryAfter) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(*retryAfter);
    }
    // Attempt 2 waits firstWait, attempt 3 twice that and attempt 4 four times; the shift stops at
    // 16, so the factor is at most 65536. With 1000 ms, attempt 3 gives 2000 ms, and a jitter of
    // 1.1 makes that 2200 ms.
    const auto doubled = policy.firstWait * (1LL << std::min(nextAttempt - 2, 16));
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(doubled.count()) * Jitter()));
}

void WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop,
                       const std::stop_token& alsoStop, const std::string& what) {
    // Both tokens feed one stop source, so a single wait wakes on either. A token that is already
    // stopped runs its callback during construction, and the wait then returns at once.
    std::stop_source either;
    const auto stopEither = [&either] { either.request_stop(); };
    const std::stop_callback onStop(stop, stopEither);
    const std::stop_callback onAlsoStop(alsoStop, stopEither);
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any woken;
    // The predicate is never true, so only a stop or the end of the duration ends the wait; the
    // local mutex is there only because the wait needs a lock.
    woken.wait_for(lock, either.get_token(), duration, [] { return false; });
    if (either.stop_requested()) {
        throw HttpCancelledError("Anfrage abgebrochen: " + what);
    }
}

} // namespace launcher::net
