#include "net/Retry.h"

#include "common/Text.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <string>

namespace launcher::net {

namespace {

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the only form servers are to send.
std::optional<std::time_t> ParseHttpDate(const std::string& text) {
    std::tm parts{};
    char weekday[4] = {};
    char month[4] = {};
    char zone[4] = {};
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", weekday, &parts.tm_mday, month,
                    &parts.tm_year, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, zone) != 8 ||
        std::string_view(zone) != "GMT") {
        return std::nullopt;
    }
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto position = kMonths.find(month);
    if (position == std::string_view::npos || position % 3 != 0) {
        return std::nullopt;
    }
    parts.tm_mon = static_cast<int>(position / 3);
    parts.tm_year -= 1900;
    return ::timegm(&parts);
}

double Jitter() {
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
        return trimmed.size() > 9 ? std::chrono::seconds::max() : std::chrono::seconds(std::stol(trimmed));
    }
    const auto when = ParseHttpDate(trimmed);
    if (!when) {
        return std::nullopt;
    }
    return std::chrono::seconds(std::max<std::time_t>(0, *when - std::time(nullptr)));
}

std::optional<std::chrono::milliseconds> WaitBeforeAttempt(const RetryPolicy& policy, int nextAttempt,
                                                           std::optional<std::chrono::seconds> retryAfter) {
    if (nextAttempt > policy.maximumAttempts || nextAttempt < 2) {
        return std::nullopt;
    }
    if (retryAfter) {
        if (*retryAfter > policy.longestRetryAfter) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(*retryAfter);
    }
    const auto doubled = policy.firstWait * (1LL << std::min(nextAttempt - 2, 16));
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(doubled.count()) * Jitter()));
}

void WaitUnlessStopped(std::chrono::milliseconds duration, const std::stop_token& stop,
                       const std::stop_token& alsoStop, const std::string& what) {
    std::stop_source either;
    const auto stopEither = [&either] { either.request_stop(); };
    const std::stop_callback onStop(stop, stopEither);
    const std::stop_callback onAlsoStop(alsoStop, stopEither);
    std::mutex mutex;
    std::unique_lock lock(mutex);
    std::condition_variable_any woken;
    woken.wait_for(lock, either.get_token(), duration, [] { return false; });
    if (either.stop_requested()) {
        throw HttpCancelledError("Anfrage abgebrochen: " + what);
    }
}

} // namespace launcher::net
