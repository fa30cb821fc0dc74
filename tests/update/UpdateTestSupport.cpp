#include "UpdateTestSupport.h"

#include "common/Text.h"
#include "platform/PathText.h"
#include "platform/ProcessStarter.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/OutputCapture.h"
#include "update/Checksum.h"
#include "update/StagingFolder.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace launcher::update::test {

namespace fs = std::filesystem;

// Each optional field is left out when it is empty, so tests can build answers that lack a Name,
// Url, Checksum or Signature. Size is always 1234, whatever is served, and Algorithm is left out
// when nullopt.
nlohmann::json DownloadsAnswer(const std::optional<std::string>& algorithm,
                               const std::vector<PublishedFile>& files) {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& file : files) {
        nlohmann::json entry = {{"Size", 1234}};
        if (file.name) {
            entry["Name"] = *file.name;
        }
        if (file.url) {
            entry["Url"] = *file.url;
        }
        if (file.checksum) {
            entry["Checksum"] = *file.checksum;
        }
        if (file.signature) {
            entry["Signature"] = *file.signature;
        }
        listed.push_back(entry);
    }
    nlohmann::json answer = {{"Files", listed}};
    if (algorithm) {
        answer["Algorithm"] = *algorithm;
    }
    return answer;
}

// Until SetDownloads is called, the downloads path answers an empty JSON object. Every request
// goes through Answer.
FakeWebsite::FakeWebsite()
    : downloads_(testkit::ScriptedResponse::Json(200, "{}")),
      server_([this](const testkit::ReceivedRequest& request) { return Answer(request); }) {}

// The settings point at this server and at the test CA bundle, so that its https certificate
// verifies.
BuildSettings FakeWebsite::Settings(const std::string& runningVersion) const {
    BuildSettings settings;
    settings.version = runningVersion;
    settings.websiteBaseAddress = Origin();
    settings.caBundle = testkit::HttpsTestServer::CaBundlePath();
    return settings;
}

// Answer reads downloads_ under the same mutex from the server's handler, so a change here is seen
// by the next request.
void FakeWebsite::SetDownloads(testkit::ScriptedResponse response) {
    const std::lock_guard lock(mutex_);
    downloads_ = std::move(response);
}

void FakeWebsite::SetDownloadsJson(const nlohmann::json& answer) {
    SetDownloads(testkit::ScriptedResponse::Json(200, answer.dump()));
}

// A later call for the same path replaces the earlier body.
void FakeWebsite::SetFile(const std::string& path, std::string body) {
    const std::lock_guard lock(mutex_);
    files_.insert_or_assign(path, std::move(body));
}

std::vector<std::string> FakeWebsite::RequestedTargets() const {
    std::vector<std::string> targets;
    for (const auto& request : server_.Requests()) {
        targets.push_back(request.target);
    }
    return targets;
}

// Targets are compared exactly, with the downloads path first, then the files. Anything else,
// including a target with a query string added, gets a 404.
testkit::ScriptedResponse FakeWebsite::Answer(const testkit::ReceivedRequest& request) {
    const std::lock_guard lock(mutex_);
    if (request.target == kDownloadsPath) {
        return downloads_;
    }
    const auto file = files_.find(request.target);
    if (file != files_.end()) {
        return testkit::ScriptedResponse::Text(200, file->second, "application/zip");
    }
    return testkit::ScriptedResponse::Text(404, "Nicht gefunden");
}

namespace {

// The program is read once and kept for the rest of the process.
const std::string& StandInProgramBytes() {
    static const std::string program = testkit::ReadWholeFile(LAUNCHER_STAND_IN);
    return program;
}

std::string WithProgramBytes(const std::string& content) {
    return content.starts_with(kStandInProgram)
               ? StandInProgramBytes() + content.substr(kStandInProgram.size())
               : content;
}

// This is the inverse of WithProgramBytes, so ReadTree gives back the strings WriteTree was given.
std::string WithProgramName(const std::string& content) {
    return content.starts_with(StandInProgramBytes())
               ? kStandInProgram + content.substr(StandInProgramBytes().size())
               : content;
}

} // namespace

// On Windows the update lock file stays in the base folder, so it is skipped to let trees compare
// equal. Elsewhere nothing is skipped.
bool IsLeftLockFile([[maybe_unused]] const fs::path& relative) {
#ifdef _WIN32
    return relative == fs::path(kUpdateLockName);
#else
    return false;
#endif
}

// Only regular files are recorded. Keys use "/" on every system, and folders appear only through
// the files inside them.
FileTree ReadTree(const fs::path& folder) {
    FileTree files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::path relative = fs::relative(entry.path(), folder);
        if (entry.is_regular_file() && !IsLeftLockFile(relative)) {
            files.emplace(relative.generic_string(), WithProgramName(testkit::ReadWholeFile(entry.path())));
        }
    }
    return files;
}

// Parent folders are created as needed and existing files are overwritten. Permissions stay at
// their defaults, so tests set 0755 themselves.
void WriteTree(const fs::path& folder, const FileTree& files) {
    for (const auto& [name, content] : files) {
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << WithProgramBytes(content);
    }
}

std::set<std::string> Entries(const fs::path& folder) {
    auto entries = testkit::Entries(folder);
    std::erase_if(entries, [](const std::string& name) { return IsLeftLockFile(name); });
    return entries;
}

// The entries are taken by value, so the caller's specs keep the token.
std::string Archive(std::vector<testkit::ZipEntrySpec> entries) {
    for (auto& entry : entries) {
        entry.content = WithProgramBytes(entry.content);
    }
    return testkit::MakeZipArchiveText(entries);
}

// The log file lives in the installation's folder, and the service gets a stop token that nothing
// here ever requests.
Installation::Installation(const BuildSettings& settings, std::chrono::milliseconds versionQuestionLimit)
    : log_(std::make_shared<LogService>(folder_.Path() / "log.txt")), processes_(log_),
      service_(std::make_unique<SelfUpdateService>(settings, processes_, stop_.get_token(),
                                                   versionQuestionLimit)) {
    fs::create_directories(Base());
    fs::create_directories(Report());
}

// Output is captured only during the update. restoreOutput runs on both the return and the
// rethrow, so ErrorOutput is set even when UpdateLauncher throws.
update::UpdateOutcome Installation::Update() {
    testkit::OutputCapture output;
    const auto restoreOutput = [&] {
        output.Stop();
        errorOutput_ = output.StandardError();
    };
    try {
        const auto outcome = service_->UpdateLauncher(window, Base());
        restoreOutput();
        return outcome;
    } catch (...) {
        restoreOutput();
        throw;
    }
}

// The first protected binary whose name starts with "Photino.Native." is used. If none exists the
// throw leaves the static unset, so the next call searches and throws again.
const std::string& NativeLibrary() {
    static const std::string name = [] {
        for (const auto binary : platform::ProtectedBinaryNames()) {
            if (binary.starts_with("Photino.Native.")) {
                return std::string(binary);
            }
        }
        throw std::logic_error("This system's launcher has no native library of the window kit");
    }();
    return name;
}

std::string ArchiveName(const std::string& version) {
    return "RODazuvavi-" + version + "-" + std::string(platform::ReleasePlatformWord().value()) + "-x64.zip";
}

namespace {

std::string_view BehaviourWord(StandIn behaviour) {
    switch (behaviour) {
    case StandIn::Answers:
        return "answers";
    case StandIn::Fails:
        return "fails";
    case StandIn::Hangs:
        return "hangs";
    case StandIn::Garbles:
        return "garbles";
    case StandIn::Drops:
        return "drops";
    case StandIn::Runs:
        return "runs";
    }
    return "answers";
}

// Any failure to open, whether the file is missing or briefly locked, gives nullopt, so the caller
// simply tries again.
std::optional<std::string> ReadIfThere(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace

std::string StandInLauncher(const std::string& version, StandIn behaviour) {
    return kStandInProgram + "\nRODAZUVAVI-STAND-IN " + std::string(BehaviourWord(behaviour)) + " " +
           version + "\n";
}

// Polls every 20 ms for up to 60 seconds and returns nullopt if the file never opens. Each line of
// the file is one argument.
std::optional<std::vector<std::string>> AwaitStartedArguments(const fs::path& report) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Windows may refuse the open for a moment after the stand-in's rename put the file in place.
    std::optional<std::string> listed;
    while (!(listed = ReadIfThere(report / "args"))) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream lines(*listed);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(lines, line);) {
        arguments.push_back(line);
    }
    return arguments;
}

// Each line has the form "<number> -> <target>". Lines without the arrow are skipped, and a target
// of "/proc/.../fd" is the descriptor of the listing itself, so it is left out. std::stoi throws
// on a number it cannot read.
std::vector<int> InheritedDescriptors(const fs::path& report) {
    std::istringstream lines(testkit::ReadWholeFile(report / "fds"));
    std::vector<int> descriptors;
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        const std::string target = line.substr(arrow + 4);
        const bool listingsOwn = target.starts_with("/proc/") && target.ends_with("/fd");
        if (!listingsOwn) {
            descriptors.push_back(std::stoi(line.substr(0, arrow)));
        }
    }
    return descriptors;
}

// Runs the program with --version, a 60-second limit and 4096 bytes of output at most. Any nonzero
// or missing exit code, or a start that fails, gives nullopt with a note on standard error.
// Otherwise the answer is the trimmed output.
std::optional<std::string> AnsweredVersion(const fs::path& launcher) {
    try {
        const auto answer = platform::AskProgram({.program = launcher, .arguments = {"--version"}},
                                                 std::chrono::seconds(60), 4096);
        if (answer.exitCode != 0) {
            std::cerr << platform::Utf8FromPath(launcher) << " --version ended with "
                      << (answer.exitCode ? std::to_string(*answer.exitCode) : "no exit in time") << ": "
                      << answer.output << '\n';
            return std::nullopt;
        }
        return std::string(Trim(answer.output));
    } catch (const std::system_error& error) {
        std::cerr << platform::Utf8FromPath(launcher) << " --version did not start: " << error.what() << '\n';
        return std::nullopt;
    }
}

// Outside Windows the permissions must be exactly 0755, so a file with 0775 does not count.
bool IsRunnable(const fs::path& file) {
#ifdef _WIN32
    return fs::is_regular_file(file);
#else
    return fs::status(file).permissions() == fs::perms(0755);
#endif
}

// The dereference relies on ComputeChecksum knowing "sha256".
std::string Sha256Hex(const std::string& bytes) {
    return *ComputeChecksum("sha256", std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// The checksum defaults to the SHA-256 of the served bytes, so a mismatch has to be passed
// explicitly. A nullopt signature leaves the Signature member out.
void PublishNewLauncher(FakeWebsite& website, const std::string& served,
                        const std::optional<std::string>& checksum,
                        const std::optional<std::string>& signature) {
    website.SetFile(kNewArchivePath, served);
    website.SetDownloadsJson(
        DownloadsAnswer("sha256", {{ArchiveName(kNewVersion), website.FileUrl(kNewArchivePath),
                                    checksum.value_or(Sha256Hex(served)), signature}}));
}

// The window's lines in order up to unpacking. A refusal at unpacking or later is checked against
// these.
std::vector<std::string> LinesUpToUnpacking() {
    return {"Prüfe auf neue Launcher-Version", "Führe Update auf Version '2.0.0.0' durch...",
            "Lade Update herunter...", "Entpacke Update..."};
}

// XOR with 0x20 flips one bit, so 'a' (0x61) becomes 'A' (0x41). at() throws when position is not
// below the size.
std::string WithByteChanged(std::string bytes, std::size_t position) {
    bytes.at(position) = static_cast<char>(bytes.at(position) ^ 0x20);
    return bytes;
}

} // namespace launcher::update::test
