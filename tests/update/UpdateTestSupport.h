#pragma once

// The game world's website as the self-update sees it, and the launcher's base directory with the
// update service as the launcher holds them.

#include "common/BuildSettings.h"
#include "log/LogService.h"
#include "platform/PathText.h"
#include "platform/System.h"
#include "process/ProcessService.h"
#include "testkit/FakeWindow.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipWriter.h"
#include "update/SelfUpdateService.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace launcher::update::test {

inline constexpr std::string_view kDownloadsPath = "/api/launcher-downloads";

// One entry of the website's list; an empty optional leaves the member out.
struct PublishedFile {
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::string> checksum = std::nullopt;
    std::optional<std::string> signature = std::nullopt;
};

nlohmann::json DownloadsAnswer(const std::optional<std::string>& algorithm,
                               const std::vector<PublishedFile>& files);

// Answers the launcher-downloads path with the answer set, a file path with the body set for it, and
// anything else with 404.
class FakeWebsite {
public:
    FakeWebsite();

    std::string Origin() const { return server_.Origin(); }
    // The address of a file below the website.
    std::string FileUrl(const std::string& path) const { return Origin() + path; }
    BuildSettings Settings(const std::string& runningVersion) const;

    void SetDownloads(testkit::ScriptedResponse response);
    void SetDownloadsJson(const nlohmann::json& answer);
    void SetFile(const std::string& path, std::string body);

    // Request targets in the order they arrived.
    std::vector<std::string> RequestedTargets() const;

private:
    testkit::ScriptedResponse Answer(const testkit::ReceivedRequest& request);

    mutable std::mutex mutex_;
    testkit::ScriptedResponse downloads_;
    std::map<std::string, std::string> files_;
    testkit::HttpsTestServer server_;
};

// Regular files below a folder by relative path, with their contents (the stand-in's program bytes as
// kStandInProgram); on Windows without the update lock's file, as Entries.
using FileTree = std::map<std::string, std::string>;
FileTree ReadTree(const std::filesystem::path& folder);
void WriteTree(const std::filesystem::path& folder, const FileTree& files);

// A launcher installation: its base directory, the log the process service closes before a start, a
// folder beside them for what a started stand-in reports, the window and the service.
class Installation {
public:
    explicit Installation(const BuildSettings& settings,
                          std::chrono::milliseconds versionQuestionLimit = kVersionQuestionLimit);

    // A name with a blank and a letter outside ASCII, as a player's folder may have.
    std::filesystem::path Base() const { return folder_.Path() / platform::PathFromUtf8("Spiele Ärger"); }
    // Where the stand-in launcher writes "args" (one argument a line) and, on Linux, "fds" (each of its
    // descriptors), "args" last.
    std::filesystem::path Report() const { return folder_.Path() / "report"; }

    // Runs the update with the request dumps on standard output and the notes on standard error captured.
    update::UpdateOutcome Update();
    // What the last update wrote to standard error.
    const std::string& ErrorOutput() const { return errorOutput_; }
    // The launcher stops, as when its window closes.
    void RequestStop() { stop_.request_stop(); }

    testkit::FakeWindow window;
    SelfUpdateService& Service() { return *service_; }

private:
    std::stop_source stop_;
    std::string errorOutput_;
    testkit::TempFolder folder_;
    std::shared_ptr<LogService> log_;
    process::ProcessService processes_;
    std::unique_ptr<SelfUpdateService> service_;
};

// This system's names of the launcher's files, as the update moves them.
inline const std::string kLauncher{platform::LauncherExecutableName()};
// The window kit's native library: "Photino.Native.dll" on Windows, "Photino.Native.so" elsewhere.
const std::string& NativeLibrary();
// A published launcher archive of the version for this system: "RODazuvavi-<version>-<word>-x64.zip".
std::string ArchiveName(const std::string& version);

// What a stand-in launcher does (LauncherStandIn.cpp): answer its version, fail or hang when asked for
// it, answer with a first line that is no version, answer and then lose its right to run (POSIX), or
// run until the test lets it end.
enum class StandIn { Answers, Fails, Hangs, Garbles, Drops, Runs };

// The compiled stand-in's program bytes stand for themselves in file trees under this short name, so a
// tree that differs prints readably: WriteTree and Archive put the bytes in its place, ReadTree the name.
inline const std::string kStandInProgram = "<launcher_stand_in>";

// The compiled stand-in launcher, with its version and behaviour (kStandInProgram and the line that
// tells them): on being started otherwise than for its version it reports how it was started to
// <its folder>/../report.
std::string StandInLauncher(const std::string& version = "2.0.0.0", StandIn behaviour = StandIn::Answers);

// A ZIP archive of the entries, with the stand-in's program bytes in the place of kStandInProgram.
std::string Archive(std::vector<testkit::ZipEntrySpec> entries);

// The entries of the folder by name. On Windows the update lock's file stays after the lock is let go,
// where POSIX systems remove it; it is left out here.
std::set<std::string> Entries(const std::filesystem::path& folder);
// Whether the path below a base directory is the update lock's file that Windows leaves.
bool IsLeftLockFile(const std::filesystem::path& relative);

// The version the launcher at the path answers to "--version" (it must end with 0 within a generous
// bound); nothing when it cannot be started or does not answer.
std::optional<std::string> AnsweredVersion(const std::filesystem::path& launcher);

// Whether the file may run as the update leaves a launcher: mode 0755 on POSIX systems; on Windows, which
// has no such mode, a plain file.
bool IsRunnable(const std::filesystem::path& file);

// The arguments the stand-in reported, once it has; nothing when it did not within a generous bound.
std::optional<std::vector<std::string>> AwaitStartedArguments(const std::filesystem::path& report);

// The descriptors of the stand-in's report other than the one its listing opened itself.
std::vector<int> InheritedDescriptors(const std::filesystem::path& report);

std::string WithByteChanged(std::string bytes, std::size_t position);

// The SHA-256 of the bytes as lower-case hexadecimal.
std::string Sha256Hex(const std::string& bytes);

// The one published archive of the tests that install: version 2.0.0.0 for this system.
inline const std::string kNewVersion = "2.0.0.0";
inline const std::string kNewArchivePath = "/downloads/" + ArchiveName(kNewVersion);

// Publishes served as that archive, with "sha256", the checksum (of served when nothing is given) and
// the signature, if any.
void PublishNewLauncher(FakeWebsite& website, const std::string& served,
                        const std::optional<std::string>& checksum = std::nullopt,
                        const std::optional<std::string>& signature = std::nullopt);

// The lines of an update to version 2.0.0.0 up to its unpacking.
std::vector<std::string> LinesUpToUnpacking();

} // namespace launcher::update::test
