#pragma once

#include <algorithm>
#include <chrono>

namespace launcher::platform {

// Milliseconds from now until the deadline, for poll() and its kin: never below 0 and never above
// the cap, so that a far deadline does not overflow and a waiting loop still wakes up now and then.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline,
                             std::chrono::milliseconds cap = std::chrono::hours(24)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, cap.count()));
}

} // namespace launcher::platform
