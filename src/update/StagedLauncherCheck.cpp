/*
 * Decides whether an unpacked launcher may replace the running one by starting it from the staging
 * folder with "--version" in its own session and reading a bounded answer within a time limit.
 * Each shortcoming yields a German refusal line ending in "Update abgebrochen!"; nothing returned
 * means the staged launcher answered with exactly the expected version.
 */
#include "update/StagedLauncherCheck.h"

#include "common/Failures.h"
#include "common/Text.h"
#include "platform/Files.h"
#include "platform/ProcessStarter.h"
#include "platform/System.h"
#include "update/ProtectedBinaries.h"

#include <algorithm>
#include <exception>

namespace launcher::update {

namespace fs = std::filesystem;

namespace {

// More than any version text; what a launcher prints beyond it is not looked at.
constexpr std::size_t kAnswerLimit = 4096;
constexpr std::size_t kQuotedAnswerLimit = 40;

std::string Refusal(const std::string& reason) {
    return reason + " Update abgebrochen!";
}

// The first line of the answer, short and printable, so a binary answer cannot garble the page.
std::string Quoted(std::string_view answer) {
    // Cuts at the first newline, trims, then keeps at most 40 characters; each control byte and
    // DEL becomes '?'.
    std::string line(Trim(answer.substr(0, answer.find('\n'))).substr(0, kQuotedAnswerLimit));
    std::replace_if(
        line.begin(), line.end(), [](char character) { return character < 0x20 || character == 0x7f; }, '?');
    return line;
}

std::string Seconds(std::chrono::milliseconds limit) {
    // Rounds up, so a limit of 1500 ms reads as 2 seconds and the line never names less time than
    // was waited.
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count());
}

} // namespace

std::optional<std::string> RefusalOfStagedLauncher(const fs::path& stagedFolder,
                                                   const std::string& expectedVersion,
                                                   std::chrono::milliseconds limit, std::stop_token stop) {
    const std::string name(platform::LauncherExecutableName());
    const fs::path launcher = fs::absolute(stagedFolder / name);
    // IsFileToMove rules out folders and missing paths, and is_regular_file follows links, so a
    // link to a regular file passes while a dangling link or a link to a folder is refused.
    if (!IsFileToMove(launcher) || !fs::is_regular_file(launcher)) {
        return Refusal("Das Update enthält keinen Launcher '" + name + "'.");
    }
    // The archive may not have recorded the executable's mode.
    platform::MakeExecutable(launcher);
    platform::ProgramAnswer answer;
    try {
        answer = platform::AskProgram({.program = launcher,
                                       .arguments = {"--version"},
                                       .workingDirectory = stagedFolder,
                                       .ownSession = true},
                                      limit, kAnswerLimit, stop);
    } catch (const std::system_error& error) {
        return Refusal("Der neue Launcher lässt sich nicht starten: " + std::string(error.what()) + ".");
    }
    // A stop during the question throws here, before the answer is judged, so an answer cut off by
    // the stop is never reported as a refusal.
    ThrowIfStopRequested(stop, "Das Selbst-Update");
    // No exit code means the program did not end within the limit.
    if (!answer.exitCode) {
        return Refusal("Der neue Launcher nennt seine Version nicht innerhalb von " + Seconds(limit) +
                       " Sekunden.");
    }
    if (*answer.exitCode != 0) {
        return Refusal("Der neue Launcher endet mit dem Code " + std::to_string(*answer.exitCode) +
                       ", statt seine Version zu nennen.");
    }
    // The output is trimmed before the comparison, so a trailing newline after the printed version
    // does not matter; everything else must match exactly.
    if (Trim(answer.output) != expectedVersion) {
        return Refusal("Der neue Launcher meldet die Version '" + Quoted(answer.output) + "' statt '" +
                       expectedVersion + "'.");
    }
    return std::nullopt;
}

} // namespace launcher::update
