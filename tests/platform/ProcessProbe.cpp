// Stands in for a started program (the browser opener, the game, a new launcher) and reports what it
// got: its process id, the descriptors or handles it inherited with what they lead to, on Windows the
// command line it was given, and its arguments. The report goes to the file named by
// PROCESS_PROBE_OUTPUT, written beside it first and renamed, so a reader never sees a part of it.
//
// Further variables make it act as a program that takes its time:
//   PROCESS_PROBE_COPY      a file whose content at the start is copied to the report's name + ".copy"
//   PROCESS_PROBE_CALLS     a file the probe appends its arguments to after the report, as one line with
//                           each argument followed by "|", so a test sees every start of a program in turn
//   PROCESS_PROBE_WAIT_FOR  after the report, it waits until this file exists (at most ten minutes)
//   PROCESS_PROBE_EXIT      the exit code, 0 when not set
//   PROCESS_PROBE_PRINT     text written to standard output PROCESS_PROBE_PRINT_COUNT times (once if unset)
//   PROCESS_PROBE_PRINT_TO  "error": the text goes to standard error instead
//   PROCESS_PROBE_LOCK      a lock file: the report says whether the probe took its lock, held until it ends
//   PROCESS_PROBE_HANDLES   Windows: handle values, separated by commas, to report on besides the
//                           standard handles (reported as 0, 1, 2 by kind: "char", "pipe:", "disk", "none")

#include "platform/FolderLock.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#else
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

std::optional<fs::path> Variable(const wchar_t* name) {
    const wchar_t* const value = _wgetenv(name);
    return value == nullptr ? std::nullopt : std::optional<fs::path>(value);
}
#define PROBE_VARIABLE(name) Variable(L##name)

// Bytes as they are, with no line break turned into CR LF.
void MakeOutputBinary() {
    _setmode(_fileno(stdout), _O_BINARY);
}

long long OwnId() {
    return GetCurrentProcessId();
}

std::string KindOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return "none";
    }
    switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
        return "char";
    case FILE_TYPE_PIPE:
        return "pipe:";
    case FILE_TYPE_DISK:
        return "disk";
    default:
        return "?";
    }
}

// The standard handles by kind, and where each named handle leads, "?" for one that is not open here.
std::string InheritedDescriptors() {
    std::string report;
    const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int number = 0; number < 3; ++number) {
        report += "fd " + std::to_string(number) + " " + KindOf(GetStdHandle(standard[number])) + "\n";
    }
    const auto listed = Variable(L"PROCESS_PROBE_HANDLES");
    std::istringstream values(listed ? listed->string() : std::string());
    std::string value;
    while (std::getline(values, value, ',')) {
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::stoll(value)));
        std::wstring target(32768, L'\0');
        const DWORD length = GetFinalPathNameByHandleW(
            handle, target.data(), static_cast<DWORD>(target.size()), FILE_NAME_NORMALIZED);
        const bool known = length > 0 && length < target.size();
        report += "fd " + value + " " + (known ? Utf8(target.substr(0, length)) : std::string("?")) + "\n";
    }
    return report;
}

// The command line as the program got it, and the arguments as the platform's parser splits it.
std::string CommandLine() {
    return "command\n" + Utf8(GetCommandLineW()) + '\0';
}

std::vector<std::string> Arguments(int, char**) {
    int count = 0;
    wchar_t** const split = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int index = 1; index < count; ++index) {
        arguments.push_back(Utf8(split[index]));
    }
    LocalFree(split);
    return arguments;
}
#else
std::optional<fs::path> Variable(const char* name) {
    const char* const value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<fs::path>(value);
}
#define PROBE_VARIABLE(name) Variable(name)

void MakeOutputBinary() {}

long long OwnId() {
    return getpid();
}

std::string LinkTarget(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(length));
}

// Listing /proc/self/fd opens one descriptor itself, which is left out.
std::string InheritedDescriptors() {
    std::string report;
    DIR* const folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return "fd ?\n";
    }
    const std::string own = std::to_string(dirfd(folder));
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != own) {
            report += "fd " + name + " " + LinkTarget("/proc/self/fd/" + name) + "\n";
        }
    }
    closedir(folder);
    return report;
}

// A POSIX program gets its arguments one by one; there is no command line.
std::string CommandLine() {
    return {};
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return {argv + 1, argv + argc};
}
#endif

std::string Utf8Of(const fs::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

bool Copy(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    return !error;
}

bool WriteReport(const fs::path& output, const std::string& report) {
    fs::path part = output;
    part += ".part";
    {
        std::ofstream file(part, std::ios::binary);
        if (!file.write(report.data(), static_cast<std::streamsize>(report.size())).flush()) {
            return false;
        }
    }
    std::error_code error;
    fs::rename(part, output, error);
    return !error;
}

// One write of the whole line, so a reader sees a call either whole or not yet ended.
bool AppendCall(const fs::path& calls, const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        line += argument + "|";
    }
    line += "\n";
    std::ofstream file(calls, std::ios::binary | std::ios::app);
    return static_cast<bool>(file.write(line.data(), static_cast<std::streamsize>(line.size())).flush());
}

void AwaitFile(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

int main(int argc, char** argv) {
    const auto output = PROBE_VARIABLE("PROCESS_PROBE_OUTPUT");
    if (!output) {
        return 2;
    }
    if (const auto copied = PROBE_VARIABLE("PROCESS_PROBE_COPY")) {
        fs::path copy = *output;
        copy += ".copy";
        if (!Copy(*copied, copy)) {
            return 3;
        }
    }
    std::unique_ptr<launcher::platform::HeldLock> lock;
    std::string locked;
    if (const auto lockFile = PROBE_VARIABLE("PROCESS_PROBE_LOCK")) {
        lock = launcher::platform::TryLockFile(*lockFile);
        locked = lock ? "locked yes\n" : "locked no\n";
    }
    std::string report = "pid " + std::to_string(OwnId()) + "\n" + "cwd " + Utf8Of(fs::current_path()) +
                         "\n" + locked + InheritedDescriptors() + CommandLine() + "args\n";
    const auto arguments = Arguments(argc, argv);
    for (const auto& argument : arguments) {
        report.append(argument).push_back('\0');
    }
    if (!WriteReport(*output, report)) {
        return 4;
    }
    if (const auto calls = PROBE_VARIABLE("PROCESS_PROBE_CALLS"); calls && !AppendCall(*calls, arguments)) {
        return 5;
    }
    if (const auto print = PROBE_VARIABLE("PROCESS_PROBE_PRINT")) {
        const auto count = PROBE_VARIABLE("PROCESS_PROBE_PRINT_COUNT");
        const auto to = PROBE_VARIABLE("PROCESS_PROBE_PRINT_TO");
        std::FILE* const stream = to && to->string() == "error" ? stderr : stdout;
        const std::string text = Utf8Of(*print);
        MakeOutputBinary();
        for (long long left = count ? std::stoll(count->string()) : 1; left > 0; --left) {
            std::fwrite(text.data(), 1, text.size(), stream);
        }
        std::fflush(stream);
    }
    if (const auto release = PROBE_VARIABLE("PROCESS_PROBE_WAIT_FOR")) {
        AwaitFile(*release);
    }
    const auto exitCode = PROBE_VARIABLE("PROCESS_PROBE_EXIT");
    return exitCode ? std::stoi(exitCode->string()) : 0;
}
