// A real program in the place of a launcher, the same on every system. It answers "--version" and
// otherwise writes its arguments, one a line, to "<its folder>/../report/args" ("args" last, and on
// Linux its open descriptors to "fds" before).
//
// What it does is read from a line that the tests append to a copy of its file, after the program's
// own bytes, which no loader looks at: "RODAZUVAVI-STAND-IN <behaviour> <version>". Without that line
// it answers the version it was built with.
//
// Behaviours when asked for its version:
//   answers   prints the version;
//   fails     writes to standard error and ends with 1;
//   hangs     writes "hanging" beside itself and never answers (on POSIX systems a child of its own
//             holds standard output as well, as a shell's background job would);
//   garbles   prints a first line that is no version, with a terminal escape in it;
//   drops     prints the version, then takes its own right to run (POSIX), so it cannot start again.
// And when started without "--version":
//   runs      writes "running" to the report and runs until "<report>/quit" appears (a minute at most),
//             as a launcher that the player still has open.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMark = "RODAZUVAVI-STAND-IN ";
constexpr std::size_t kLongestLine = 128;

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

fs::path OwnFile() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// The C runtime's argv is in the ANSI code page; the arguments as the launcher passed them are UTF-16.
std::vector<std::string> Arguments(int, char**) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int index = 1; index < count; ++index) {
        arguments.push_back(Utf8(wide[index]));
    }
    LocalFree(wide);
    return arguments;
}
#else
fs::path OwnFile() {
    return fs::read_symlink("/proc/self/exe");
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return {argv + 1, argv + argc};
}
#endif

struct Role {
    std::string behaviour = "answers";
    std::string version = STAND_IN_VERSION;
};

Role RoleOf(const fs::path& file) {
    std::ifstream program(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(program), std::istreambuf_iterator<char>()};
    // Only at the end: the program's own bytes hold the mark as well, as this constant.
    const auto mark = bytes.rfind(kMark);
    if (mark == std::string::npos || bytes.size() - mark > kLongestLine) {
        return {};
    }
    std::istringstream line(bytes.substr(mark + kMark.size()));
    Role role;
    line >> role.behaviour >> role.version;
    return role;
}

int AnswerVersion(const Role& role, const fs::path& file) {
    if (role.behaviour == "fails") {
        std::cerr << "kaputt" << std::endl;
        return 1;
    }
    if (role.behaviour == "hangs") {
        std::ofstream(file.parent_path() / "hanging") << "hanging\n";
#ifndef _WIN32
        if (fork() == 0) {
            std::this_thread::sleep_for(std::chrono::minutes(1));
            return 0;
        }
#endif
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (role.behaviour == "garbles") {
        std::cout << "RODazuvavi\033[31m\n" << role.version << std::endl;
        return 0;
    }
    if (role.behaviour == "drops") {
        fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::remove);
    }
    std::cout << role.version << std::endl;
    return 0;
}

#ifndef _WIN32
// Every descriptor with its target, as "<number> -> <target>", the listing's own among them; gathered
// before the report file is opened, so that one does not show.
void ReportDescriptors(const fs::path& report) {
    std::string listing;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        listing +=
            entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), error).string() + "\n";
    }
    std::ofstream(report / "fds") << listing;
}
#endif

void ReportStart(const fs::path& report, const std::vector<std::string>& arguments) {
#ifndef _WIN32
    ReportDescriptors(report);
#endif
    {
        std::ofstream listed(report / "args.part", std::ios::binary);
        for (const auto& argument : arguments) {
            listed << argument << '\n';
        }
    }
    fs::rename(report / "args.part", report / "args");
}

void RunUntilQuit(const fs::path& report) {
    std::ofstream(report / "running") << "running\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(report / "quit") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

int main(int argc, char** argv) {
    const fs::path file = OwnFile();
    const Role role = RoleOf(file);
    const auto arguments = Arguments(argc, argv);
    if (arguments.size() == 1 && arguments[0] == "--version") {
        return AnswerVersion(role, file);
    }
    const fs::path report = file.parent_path().parent_path() / "report";
    if (role.behaviour == "runs") {
        RunUntilQuit(report);
        return 0;
    }
    ReportStart(report, arguments);
    return 0;
}
