#pragma once

// Shared by the tests of everything that starts programs: the probe program, its reports, the
// environment and the state of child processes.

#include "platform/ProcessStarter.h"
#include "testkit/ProcessStatus.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher::platform::testsupport {

// A generous bound for things that happen "soon" (a started child writing its report, a reaped child
// disappearing); reaching it fails the test, it is never a measurement.
constexpr std::chrono::seconds kPatience{60};

// The compiled probe (tests/platform/ProcessProbe.cpp), a stand-in for any started program.
std::filesystem::path ProbeProgram();

// A program's file name from an ASCII stem, with the system's ending for programs (".exe" on Windows),
// for copies of the probe.
std::string ProbeFileName(const std::string& stem);

struct ProbeReport {
    ProcessId pid = 0;
    std::filesystem::path workingDirectory;
    // With PROCESS_PROBE_LOCK: whether the probe took the lock.
    std::optional<bool> locked;
    std::map<int, std::string> descriptors; // number -> what it leads to ("?": not open)
    // Windows: the command line the program was given; other systems give none.
    std::optional<std::string> commandLine;
    std::vector<std::string> arguments;
};

// Waits (up to kPatience) for the probe's report in file; nothing when it does not come.
std::optional<ProbeReport> AwaitProbeReport(const std::filesystem::path& file);

#ifndef _WIN32
// The descriptors 0, 1 and 2 of this process that are open, with what they lead to.
std::map<int, std::string> OwnStandardDescriptors();
#endif

// Sets an environment variable until destroyed; the old value comes back then. Names and values are
// UTF-8.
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

// The variables that tell the probe where to report and how to act, set until destroyed.
struct ProbeSettings {
    std::filesystem::path report;
    std::optional<std::filesystem::path> waitFor{};
    std::optional<int> exitCode{};
    std::optional<std::filesystem::path> copy{};
    std::optional<std::filesystem::path> calls{};
    std::optional<std::string> print{};
    int printCount = 1;
    bool printToStandardError = false;
    std::optional<std::filesystem::path> lock{};
};
class ScopedProbe {
public:
    explicit ScopedProbe(const ProbeSettings& settings);

private:
    std::vector<std::unique_ptr<ScopedEnvironment>> variables_;
};

// A descriptor or handle left open for children to inherit, as a careless library might leave one, and
// what the probe must report when it inherited nothing but the standard streams. On Windows the probe
// is told through PROCESS_PROBE_HANDLES to look at the handle.
class CarelessHandle {
public:
    explicit CarelessHandle(const std::filesystem::path& folder);
    ~CarelessHandle();
    CarelessHandle(const CarelessHandle&) = delete;
    CarelessHandle& operator=(const CarelessHandle&) = delete;

    std::map<int, std::string> ExpectedInAChildThatInheritedNothing() const;
    // What of the report is compared with that: every descriptor on POSIX systems, the careless handle
    // on Windows (where the probe also names its standard handles by kind).
    std::map<int, std::string> SeenBy(const ProbeReport& report) const;

private:
    std::intptr_t first_ = -1;
    std::intptr_t second_ = -1;
    std::unique_ptr<ScopedEnvironment> told_;
};

// The state letter and start time of a process (on Windows 'R' and its creation time while it runs);
// nothing once it is gone.
using testkit::ProcessStatus;
using testkit::StatusOf;

// True when the process that had startTime is gone (collected, not a zombie) within kPatience. A
// new process with the same id counts as gone.
bool DisappearsInTime(ProcessId pid, unsigned long long startTime);

// Whether this Windows program runs under Wine, which lacks a few things of Windows.
bool RunsUnderWine();

// Waits (up to kPatience) until file exists.
bool AppearsInTime(const std::filesystem::path& file);

} // namespace launcher::platform::testsupport
