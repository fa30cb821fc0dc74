/*
 * POSIX branch of LocalTimeAt: localtime_r fills the fields, and their tm_gmtoff already holds the
 * seconds east of UTC.
 */
#include "platform/LocalTime.h"

namespace launcher::platform {

LocalTime LocalTimeAt(std::chrono::system_clock::time_point when) {
    const std::time_t time =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    LocalTime local;
    ::localtime_r(&time, &local.fields);
    local.offsetFromUtc = std::chrono::seconds(local.fields.tm_gmtoff);
    return local;
}

} // namespace launcher::platform
