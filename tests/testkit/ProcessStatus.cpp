#include "testkit/ProcessStatus.h"

#include <fstream>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <memory>
#include <windows.h>
#endif

namespace launcher::testkit {

std::optional<ProcessStatus> ParseProcessStat(std::string_view line) {
    // The name is the only field that may hold blanks and parentheses, so the fields after it start
    // behind the last ')'.
    const auto nameEnd = line.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::istringstream fields{std::string(line.substr(nameEnd + 1))};
    ProcessStatus status;
    fields >> status.state >> status.parent;
    constexpr int kFieldsBetweenParentAndStartTime = 17;
    std::string skipped;
    for (int field = 0; field < kFieldsBetweenParentAndStartTime; ++field) {
        fields >> skipped;
    }
    fields >> status.startTime;
    return fields ? std::optional(status) : std::nullopt;
}

#ifdef _WIN32
// Windows keeps no zombies: a process that has ended counts as gone, whoever still holds its handle.
std::optional<ProcessStatus> StatusOf(std::int64_t pid) {
    const std::unique_ptr<void, decltype(&CloseHandle)> process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)),
        &CloseHandle);
    if (process == nullptr) {
        return std::nullopt;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    const bool running = WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT &&
                         GetProcessTimes(process.get(), &created, &exited, &kernel, &user);
    if (!running) {
        return std::nullopt;
    }
    return ProcessStatus{.state = 'R',
                         .parent = -1,
                         .startTime = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) |
                                      created.dwLowDateTime};
}
#else
std::optional<ProcessStatus> StatusOf(std::int64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return std::nullopt;
    }
    return ParseProcessStat(line);
}
#endif

} // namespace launcher::testkit
