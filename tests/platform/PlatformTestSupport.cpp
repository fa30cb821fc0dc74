/*
 * Helpers for tests that start the probe program: they find the probe, set the environment
 * variables that steer it, wait for and parse its report, and watch child processes. Every wait
 * goes through BecomesTrueInTime, bounded by kPatience and polling every kPollInterval.
 * ScopedEnvironment keeps a variable's previous value and puts it back when destroyed;
 * PathStartingWith and ScopedProbe build on it, so their variables last only as long as those
 * objects. CarelessHandle leaves an inheritable handle or pipe open and says what a report should
 * show when the child inherited nothing.
 */
#include "PlatformTestSupport.h"

#include "platform/PathText.h"
#include "testkit/TempFolder.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace launcher::platform::testsupport {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

// Checks the deadline only after a false answer, so a condition that holds at the first call
// returns true at once; returns false once the deadline has passed.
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

// Reads "text up to NUL" from position on.
std::string UpToNul(const std::string& text, std::size_t& position) {
    // Without a later NUL, end is npos: substr takes the rest and position moves to the end.
    // Example: "a\0b" from 0 gives "a" and position 2.
    const auto end = text.find('\0', position);
    auto piece = text.substr(position, end - position);
    position = end == std::string::npos ? text.size() : end + 1;
    return piece;
}

// Reads "kind value" lines up to a line "args", then NUL-terminated arguments; unknown kinds are
// skipped.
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
        // The command line may hold line breaks, so it is read up to the NUL the probe writes
        // after it, not to the next newline.
        if (line == "command") {
            report.commandLine = UpToNul(text, position);
            continue;
        }
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "pid") {
            fields >> report.pid;
        } else if (kind == "cwd") {
            std::string folder;
            // getline after skipping leading blanks keeps spaces inside the folder name.
            std::getline(fields >> std::ws, folder);
            report.workingDirectory = PathFromUtf8(folder);
        } else if (kind == "locked") {
            std::string answer;
            fields >> answer;
            report.locked = answer == "yes";
        } else if (kind == "fd") {
            int number = -1;
            std::string target;
            fields >> number;
            // The rest of the line is the target, which may contain spaces; "?" marks a link that
            // could not be read.
            std::getline(fields >> std::ws, target);
            report.descriptors[number] = target;
        }
    }
    while (position < text.size()) {
        report.arguments.push_back(UpToNul(text, position));
    }
    return report;
}

// On Windows the wide environment is read and converted, so non-ASCII names and values survive.
std::optional<std::string> Variable(const std::string& name) {
#ifdef _WIN32
    const wchar_t* const value = _wgetenv(PathFromUtf8(name).c_str());
    return value == nullptr ? std::nullopt : std::optional(Utf8FromPath(value));
#else
    const char* const value = std::getenv(name.c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
#endif
}

void SetVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows; no test sets one.
    _wputenv_s(PathFromUtf8(name).c_str(), value ? PathFromUtf8(*value).c_str() : L"");
#else
    // An empty optional removes the variable, which restores a variable that did not exist before.
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

#ifndef _WIN32
std::string LinkTarget(const std::filesystem::path& link) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    return error ? "?" : target.string();
}
#endif

} // namespace

// PROCESS_PROBE_PATH is read as UTF-8 text.
std::filesystem::path ProbeProgram() {
    return PathFromUtf8(PROCESS_PROBE_PATH);
}

std::string ProbeFileName(const std::string& stem) {
    // Example: stem "copy" gives "copy.exe" when the probe ends in ".exe", and "copy" when it has
    // no extension.
    return stem + Utf8FromPath(ProbeProgram().extension());
}

// Windows may refuse a read for a moment after the probe renamed its report into place.
std::optional<ProbeReport> AwaitProbeReport(const std::filesystem::path& file) {
    std::string text;
    // A read that throws counts as "not yet"; the probe renames a finished report into place, so a
    // read that succeeds sees it whole.
    const bool read = BecomesTrueInTime([&] {
        try {
            text = testkit::ReadWholeFile(file);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
    return read ? std::optional(ParseReport(text)) : std::nullopt;
}

#ifndef _WIN32
std::map<int, std::string> OwnStandardDescriptors() {
    std::map<int, std::string> descriptors;
    for (const int descriptor : {0, 1, 2}) {
        // F_GETFD fails on a closed descriptor, so only open ones are listed, as the probe lists
        // only open entries.
        if (::fcntl(descriptor, F_GETFD) != -1) {
            descriptors[descriptor] = LinkTarget("/proc/self/fd/" + std::to_string(descriptor));
        }
    }
    return descriptors;
}
#endif

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)), previous_(Variable(name_)) {
    SetVariable(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    SetVariable(name_, previous_);
}

ScopedEnvironment PathStartingWith(const std::filesystem::path& folder) {
#ifdef _WIN32
    constexpr const char* kSeparator = ";";
#else
    constexpr const char* kSeparator = ":";
#endif
    const auto path = Variable("PATH");
    return ScopedEnvironment("PATH", Utf8FromPath(folder) + (path ? kSeparator + *path : std::string()));
}

ScopedProbe::ScopedProbe(const ProbeSettings& settings) {
    // Held through unique_ptr because ScopedEnvironment cannot be copied or moved.
    const auto set = [this](const char* name, const std::string& value) {
        variables_.push_back(std::make_unique<ScopedEnvironment>(name, value));
    };
    set("PROCESS_PROBE_OUTPUT", Utf8FromPath(settings.report));
    if (settings.waitFor) {
        set("PROCESS_PROBE_WAIT_FOR", Utf8FromPath(*settings.waitFor));
    }
    if (settings.exitCode) {
        set("PROCESS_PROBE_EXIT", std::to_string(*settings.exitCode));
    }
    if (settings.copy) {
        set("PROCESS_PROBE_COPY", Utf8FromPath(*settings.copy));
    }
    if (settings.calls) {
        set("PROCESS_PROBE_CALLS", Utf8FromPath(*settings.calls));
    }
    if (settings.lock) {
        set("PROCESS_PROBE_LOCK", Utf8FromPath(*settings.lock));
    }
    // The count and the choice of stream are set only together with the text.
    if (settings.print) {
        set("PROCESS_PROBE_PRINT", *settings.print);
        set("PROCESS_PROBE_PRINT_COUNT", std::to_string(settings.printCount));
        if (settings.printToStandardError) {
            set("PROCESS_PROBE_PRINT_TO", "error");
        }
    }
}

#ifdef _WIN32
// An inheritable handle of a file; a child that got it could reach the file by its value.
CarelessHandle::CarelessHandle(const std::filesystem::path& folder) {
    // The TRUE member makes the handle inheritable by children started with inheritance enabled.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE file = CreateFileW((folder / "careless-handle").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("the careless handle could not be opened");
    }
    // The handle's value is passed to the probe as a decimal number through PROCESS_PROBE_HANDLES.
    first_ = reinterpret_cast<std::intptr_t>(file);
    told_ = std::make_unique<ScopedEnvironment>("PROCESS_PROBE_HANDLES", std::to_string(first_));
}

CarelessHandle::~CarelessHandle() {
    CloseHandle(reinterpret_cast<HANDLE>(first_));
}

std::map<int, std::string> CarelessHandle::ExpectedInAChildThatInheritedNothing() const {
    // A child without the handle cannot resolve its value, so the probe reports "?" for it.
    return {{static_cast<int>(first_), "?"}};
}

std::map<int, std::string> CarelessHandle::SeenBy(const ProbeReport& report) const {
    const auto found = report.descriptors.find(static_cast<int>(first_));
    // "not reported" tells a missing line apart from the probe's "?".
    return {{static_cast<int>(first_), found == report.descriptors.end() ? "not reported" : found->second}};
}
#else
// A pipe opened without close-on-exec: the start must close it for the child.
CarelessHandle::CarelessHandle(const std::filesystem::path&) {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) {
        throw std::runtime_error("the careless pipe could not be opened");
    }
    // Both ends stay open in this process until destruction.
    first_ = ends[0];
    second_ = ends[1];
}

CarelessHandle::~CarelessHandle() {
    ::close(static_cast<int>(first_));
    ::close(static_cast<int>(second_));
}

std::map<int, std::string> CarelessHandle::ExpectedInAChildThatInheritedNothing() const {
    // A child that inherited nothing has exactly this process's standard descriptors, leading to
    // the same places.
    return OwnStandardDescriptors();
}

std::map<int, std::string> CarelessHandle::SeenBy(const ProbeReport& report) const {
    return report.descriptors;
}
#endif

bool DisappearsInTime(ProcessId pid, unsigned long long startTime) {
    return BecomesTrueInTime([&] {
        const auto status = StatusOf(pid);
        // No status means the process is gone; a different start time means its id now belongs to
        // another process.
        return !status || status->startTime != startTime;
    });
}

bool RunsUnderWine() {
#ifdef _WIN32
    // Only Wine's ntdll exports wine_get_version.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

bool AppearsInTime(const std::filesystem::path& file) {
    return BecomesTrueInTime([&] { return std::filesystem::exists(file); });
}

} // namespace launcher::platform::testsupport
