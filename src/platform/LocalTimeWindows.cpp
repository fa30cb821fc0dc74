#include "platform/LocalTime.h"

namespace launcher::platform {

// Windows' struct tm has no offset: it is the local fields read back as UTC, less the moment itself.
LocalTime LocalTimeAt(std::chrono::system_clock::time_point when) {
    const std::time_t time =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    LocalTime local;
    localtime_s(&local.fields, &time);
    std::tm asUtc = local.fields;
    local.offsetFromUtc = std::chrono::seconds(_mkgmtime(&asUtc) - time);
    return local;
}

} // namespace launcher::platform
