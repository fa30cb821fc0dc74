#pragma once

// The local time of the player's machine, with its distance from UTC as the system knows it for that
// moment (summer time included).

#include <chrono>
#include <ctime>

namespace launcher::platform {

struct LocalTime {
    std::tm fields{};                     // year, month, day, hours, minutes, seconds as on the clock
    std::chrono::seconds offsetFromUtc{}; // local minus UTC: +3600 s for Central European winter time
};

// The local time of the whole second that holds when.
LocalTime LocalTimeAt(std::chrono::system_clock::time_point when);

} // namespace launcher::platform
