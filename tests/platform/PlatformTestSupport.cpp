#include "PlatformTestSupport.h"

#include "testkit/TempFolder.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace launcher::platform::testsupport {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

template <class Condition> bool BecomesTrueInTime(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string LinkTarget(const std::filesystem::path& link) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    return error ? "?" : target.string();
}

ProbeReport ParseReport(const std::string& text) {
    ProbeReport report;
    std::size_t position = 0;
    for (;;) {
        const auto end = text.find('\n', position);
        const auto line = text.substr(position, end - position);
        position = end + 1;
        if (line == "args" || end == std::string::npos) {
            break;
        }
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "pid") {
            fields >> report.pid;
        } else if (kind == "fd") {
            int number = -1;
            std::string target;
            fields >> number;
            std::getline(fields >> std::ws, target);
            report.descriptors[number] = target;
        }
    }
    while (position < text.size()) {
        const auto end = text.find('\0', position);
        report.arguments.push_back(text.substr(position, end - position));
        position = end == std::string::npos ? text.size() : end + 1;
    }
    return report;
}

} // namespace

std::filesystem::path ProbeProgram() {
    return PROCESS_PROBE_PATH;
}

std::optional<ProbeReport> AwaitProbeReport(const std::filesystem::path& file) {
    if (!AppearsInTime(file)) {
        return std::nullopt;
    }
    return ParseReport(testkit::ReadWholeFile(file));
}

std::map<int, std::string> OwnStandardDescriptors() {
    std::map<int, std::string> descriptors;
    for (const int descriptor : {0, 1, 2}) {
        if (::fcntl(descriptor, F_GETFD) != -1) {
            descriptors[descriptor] = LinkTarget("/proc/self/fd/" + std::to_string(descriptor));
        }
    }
    return descriptors;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* previous = std::getenv(name_.c_str())) {
        previous_ = previous;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnvironment PathStartingWith(const std::filesystem::path& folder) {
    const char* const path = std::getenv("PATH");
    return ScopedEnvironment("PATH", folder.string() + (path ? ":" + std::string(path) : std::string()));
}

void WriteScript(const std::filesystem::path& file, const std::string& body) {
    std::ofstream(file, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

std::optional<ProcessStatus> StatusOf(ProcessId pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // "pid (name) state ..."; the name may hold blanks and parentheses, the rest does not.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    ProcessStatus status;
    fields >> status.state;
    std::string skipped;
    for (int field = 4; field < 22; ++field) {
        fields >> skipped;
    }
    fields >> status.startTime;
    return status;
}

bool DisappearsInTime(ProcessId pid, unsigned long long startTime) {
    return BecomesTrueInTime([&] {
        const auto status = StatusOf(pid);
        return !status || status->startTime != startTime;
    });
}

bool AppearsInTime(const std::filesystem::path& file) {
    return BecomesTrueInTime([&] { return std::filesystem::exists(file); });
}

} // namespace launcher::platform::testsupport
