#pragma once

// Shared by the process starter and browser opener tests: the probe program, its reports, the
// environment and the state of child processes.

#include "platform/ProcessStarter.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace launcher::platform::testsupport {

// A generous bound for things that happen "soon" (a started child writing its report, a reaped child
// disappearing); reaching it fails the test, it is never a measurement.
constexpr std::chrono::seconds kPatience{60};

// The compiled probe (tests/platform/ProcessProbe.cpp).
std::filesystem::path ProbeProgram();

struct ProbeReport {
    ProcessId pid = 0;
    std::map<int, std::string> descriptors; // number -> what it leads to
    std::vector<std::string> arguments;
};

// Waits (up to kPatience) for the probe's report in file; nothing when it does not come.
std::optional<ProbeReport> AwaitProbeReport(const std::filesystem::path& file);

// The descriptors 0, 1 and 2 of this process that are open, with what they lead to.
std::map<int, std::string> OwnStandardDescriptors();

// Sets an environment variable until destroyed; the old value comes back then.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Puts folder before the current PATH.
ScopedEnvironment PathStartingWith(const std::filesystem::path& folder);

// Writes a shell script with the execute bits set.
void WriteScript(const std::filesystem::path& file, const std::string& body);

// The state letter and start time of a process, from /proc/<pid>/stat; nothing once it is gone.
struct ProcessStatus {
    char state = '?';
    unsigned long long startTime = 0;
};
std::optional<ProcessStatus> StatusOf(ProcessId pid);

// True when the process that had startTime is gone (collected, not a zombie) within kPatience. A
// new process with the same id counts as gone.
bool DisappearsInTime(ProcessId pid, unsigned long long startTime);

// Waits (up to kPatience) until file exists.
bool AppearsInTime(const std::filesystem::path& file);

} // namespace launcher::platform::testsupport
