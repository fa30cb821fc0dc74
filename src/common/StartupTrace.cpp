#include "common/StartupTrace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace launcher {

namespace {
bool ReadTraceSwitch() {
    const char* value = std::getenv("RODAZUVAVI_STARTUP_TRACE");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}
} // namespace

bool StartupTraceEnabled() {
    static const bool enabled = ReadTraceSwitch();
    return enabled;
}

void MarkStartup(std::string_view event) {
    if (!StartupTraceEnabled()) {
        return;
    }
    // libstdc++'s steady clock is CLOCK_MONOTONIC, the clock the benchmark reads when it starts us.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const std::string line = "startup-trace " + std::string(event) + ' ' + std::to_string(now.count()) + '\n';
    // Standard error is unbuffered: the line leaves in one write, whole, even if the process ends next.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace launcher
