#pragma once

// What the system says of a process by its id, for tests that watch started programs: whether it still
// runs (or is left as a zombie), and which process started it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher::testkit {

struct ProcessStatus {
    // 'R', 'S', 'Z', ... as /proc shows it; on Windows 'R' while the process runs.
    char state = '?';
    // The parent's id; -1 on Windows, where it is not read.
    std::int64_t parent = -1;
    // When it started, in the system's own unit: with the id it names the process, since ids come back.
    unsigned long long startTime = 0;
};

// The status of the process with the id, from /proc/<pid>/stat (on Windows from the process's handle);
// nothing once it is gone, and on Windows nothing once it has ended.
std::optional<ProcessStatus> StatusOf(std::int64_t pid);

// The status in one line of /proc/<pid>/stat: "<pid> (<name>) <state> <parent> ...", with the start time
// as the 22nd field. The name may hold blanks and parentheses; nothing when the line is not of that form.
std::optional<ProcessStatus> ParseProcessStat(std::string_view line);

} // namespace launcher::testkit
