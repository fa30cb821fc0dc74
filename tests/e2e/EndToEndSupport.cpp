#include "EndToEndSupport.h"

#include "Programs.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace launcher::e2e {

using namespace std::chrono_literals;

bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

PortLock::PortLock(int portBase) {
    const auto file =
        fs::temp_directory_path() / ("rodazuvavi-e2e-ports-" + std::to_string(portBase) + ".lock");
    // Close-on-exec: the world and the launcher must not keep holding the lock after the test.
    lock_ = platform::Descriptor(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock_) {
        throw std::runtime_error("cannot open " + file.string());
    }
    while (::flock(lock_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot lock " + file.string());
        }
    }
}

// ---- Programs ----

namespace {

std::vector<std::string>
ChangedEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!changes.contains(text.substr(0, text.find('=')))) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            entries.push_back(name + "=" + *value);
        }
    }
    return entries;
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

class SpawnFileActions {
public:
    SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

} // namespace

RunningProgram::RunningProgram(const Start& start) {
    std::vector<std::string> arguments{start.program.string()};
    arguments.insert(arguments.end(), start.arguments.begin(), start.arguments.end());
    std::vector<std::string> environment = ChangedEnvironment(start.environmentChanges);
    auto argv = NullTerminated(arguments);
    auto envp = NullTerminated(environment);

    SpawnFileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, start.standardOutput.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, start.standardError.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(actions.get(), start.workingDirectory.c_str());
    const int failure = posix_spawn(&pid_, argv.front(), actions.get(), nullptr, argv.data(), envp.data());
    if (failure != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + start.program.string() + ": " + std::strerror(failure));
    }
}

RunningProgram::RunningProgram(pid_t adopted) : pid_(adopted) {}

RunningProgram::~RunningProgram() {
    if (!exitCode_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> RunningProgram::WaitForExit(std::chrono::seconds limit) {
    WaitUntil(limit, [this] { return !Running(); });
    return exitCode_;
}

bool RunningProgram::Running() {
    if (exitCode_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) {
        return true;
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

void RunningProgram::Signal(int signal) {
    if (Running()) {
        ::kill(pid_, signal);
    }
}

void AdoptOrphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("cannot become the reaper of orphans");
    }
}

namespace {
std::optional<pid_t> ParentOf(const fs::path& processFolder) {
    std::ifstream in(processFolder / "stat");
    std::string stat;
    std::getline(in, stat);
    // "<pid> (<name>) <state> <parent> ...": the name may hold blanks and brackets.
    const auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return fields ? std::optional(parent) : std::nullopt;
}
} // namespace

std::optional<pid_t> WaitForChildRunning(const fs::path& executable, std::chrono::seconds limit) {
    std::optional<pid_t> found;
    WaitUntil(limit, [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            std::error_code error;
            const auto running = fs::read_symlink(entry.path() / "exe", error);
            if (!error && running == executable && ParentOf(entry.path()) == ::getpid()) {
                found = std::stoi(name);
                return true;
            }
        }
        return false;
    });
    return found;
}

// ---- The world ----

namespace {

// world.env: lines NAME='value', a quote inside written as '\''.
std::map<std::string, std::string> ReadEnvFile(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || line.size() < equals + 3) {
            continue;
        }
        std::string value = line.substr(equals + 2, line.size() - equals - 3);
        for (auto at = value.find("'\\''"); at != std::string::npos; at = value.find("'\\''", at + 1)) {
            value.replace(at, 4, "'");
        }
        values.emplace(line.substr(0, equals), std::move(value));
    }
    return values;
}

std::vector<std::string> WorldArguments(const WorldOptions& options) {
    std::vector<std::string> arguments{"--state-dir",      options.stateDir.string(),
                                       "--port-base",      std::to_string(options.portBase),
                                       "--seed-client",    options.clientFolder.string(),
                                       "--stop-with-pid",  std::to_string(::getpid()),
                                       "--record-secrets", (options.stateDir / "secrets.txt").string(),
                                       "--release-key",    E2E_RELEASE_KEY};
    const auto& faults = options.faults;
    if (faults.dropDownloadAfter) {
        arguments.insert(arguments.end(),
                         {"--drop-download-after", std::to_string(*faults.dropDownloadAfter)});
    }
    if (faults.flakyRate) {
        arguments.insert(arguments.end(), {"--flaky", std::to_string(*faults.flakyRate)});
    }
    if (faults.seed) {
        arguments.insert(arguments.end(), {"--seed", std::to_string(*faults.seed)});
    }
    if (faults.tamperedLauncherUpdate) {
        arguments.emplace_back("--tampered-launcher-update");
    }
    return arguments;
}

} // namespace

namespace {
RunningProgram::Start WorldStart(const WorldOptions& options) {
    fs::create_directories(options.stateDir);
    const auto output = options.stateDir / "start-output.txt";
    return {.program = fs::path(WORLD_DIR) / "start",
            .arguments = WorldArguments(options),
            .workingDirectory = options.stateDir,
            .environmentChanges = {},
            .standardOutput = output,
            .standardError = output};
}
} // namespace

LocalWorld::LocalWorld(const WorldOptions& options)
    : stateDir_(options.stateDir), process_(WorldStart(options)) {
    // The first start may install the world's packages.
    const bool ready = WaitUntil(180s, [this] { return fs::exists(EnvFile()) || !process_.Running(); });
    if (!ready || !fs::exists(EnvFile())) {
        throw std::runtime_error("the local world did not start:\n" +
                                 testkit::ReadWholeFile(stateDir_ / "start-output.txt"));
    }
    values_ = ReadEnvFile(EnvFile());
}

LocalWorld::~LocalWorld() {
    ::kill(process_.Pid(), SIGTERM);
    process_.WaitForExit(20s);
}

const std::string& LocalWorld::operator[](const std::string& name) const {
    return values_.at(name);
}

std::string LocalWorld::RequestLog() const {
    return testkit::ReadWholeFile(values_.at("WORLD_LOG"));
}

std::size_t LocalWorld::CountRequests(const std::regex& pattern) const {
    std::istringstream lines(RequestLog());
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += std::regex_search(line, pattern) ? 1 : 0;
    }
    return count;
}

std::uintmax_t LocalWorld::ServedFileBytes() const {
    // "... cloud GET /dav/spaces/<space>/<path> 206 (abgebrochen) range=bytes=100- sent=4096"
    const std::regex fileAnswer(
        R"( cloud GET /dav/spaces/\S+ 20[06](?: \(abgebrochen\))? range=\S+ sent=(\d+)$)");
    std::istringstream lines(RequestLog());
    std::uintmax_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, fileAnswer)) {
            bytes += std::stoull(match[1]);
        }
    }
    return bytes;
}

void LocalWorld::PublishLauncherArchives(const std::vector<fs::path>& archives) const {
    const fs::path folder = values_.at("WORLD_LAUNCHER_DOWNLOADS");
    for (const auto& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
    }
    for (const auto& archive : archives) {
        // The website leaves hidden files out, so it never offers half a copy.
        const auto partial = folder / ("." + archive.filename().string());
        fs::copy_file(archive, partial);
        fs::rename(partial, folder / archive.filename());
    }
}

std::vector<std::string> LocalWorld::Secrets() const {
    std::vector<std::string> secrets;
    std::ifstream in(stateDir_ / "secrets.txt");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            secrets.push_back(line);
        }
    }
    return secrets;
}

// ---- What the launcher leaves behind ----

std::vector<LogEntry> ReadLauncherLog(const fs::path& file) {
    std::ifstream in(file);
    const std::regex entryStart(R"(^\d{4}-\d\d-\d\dT[0-9:.+-]+ \[([a-z]+)\] (.*)$)");
    std::vector<LogEntry> entries;
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, entryStart)) {
            entries.push_back({match[1], match[2]});
        } else if (!entries.empty()) {
            entries.back().text += "\n" + line;
        }
    }
    return entries;
}

namespace {
std::optional<std::string> TextMember(const nlohmann::json& message, const char* name) {
    const auto member = message.find(name);
    return member != message.end() && member->is_string() ? std::optional(member->get<std::string>())
                                                          : std::nullopt;
}
} // namespace

std::vector<std::string> SentLines(const std::vector<LogEntry>& entries) {
    std::vector<std::string> lines;
    for (const auto& entry : entries) {
        const auto message = nlohmann::json::parse(entry.text, nullptr, false);
        if (entry.category == "send" && message.is_object() &&
            TextMember(message, "MessageType") == "MESSAGE") {
            lines.push_back(TextMember(message, "Message").value_or(""));
        }
    }
    return lines;
}

std::vector<std::string> ReceivedKinds(const std::vector<LogEntry>& entries) {
    std::vector<std::string> kinds;
    for (const auto& entry : entries) {
        const auto message = nlohmann::json::parse(entry.text, nullptr, false);
        if (entry.category == "received" && message.is_object()) {
            kinds.push_back(TextMember(message, "MessageType").value_or("?"));
        }
    }
    return kinds;
}

void Unpack(const fs::path& archive, const fs::path& folder) {
    const auto result = testkit::RunProgram({"unzip", "-q", "-o", archive.string(), "-d", folder.string()});
    if (result.exitCode != 0) {
        throw std::runtime_error("unzip failed for " + archive.string());
    }
}

void ClickInWindow(const testkit::WindowGeometry& window, int x, int y) {
    testkit::RunProgram({"xdotool", "mousemove", "--sync", std::to_string(window.x + x),
                         std::to_string(window.y + y), "click", "1"});
}

void Screenshot(const fs::path& file) {
    testkit::RunProgram({"import", "-window", "root", file.string()});
}

} // namespace launcher::e2e
