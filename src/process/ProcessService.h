#pragma once

// Starts another program for the launcher (the game, the restarted launcher after an update) and hands
// the player over to it: the launcher's log is closed before the start, so the program may replace or
// read "log.txt", and the window is closed once the program runs.

#include "log/LogService.h"
#include "platform/ProcessStarter.h"
#include "ui/PhotinoWindow.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace launcher::process {

class ProcessService {
public:
    // log: the launcher's log writer, closed before every start. stop: ends a wait early (the program
    // then runs on).
    explicit ProcessService(std::shared_ptr<LogService> log, std::stop_token stop = {});

    // Starts fileName with the arguments (each one argument, never through a command interpreter; none
    // when absent) as the desktop starts a program: through the shell on Windows, directly elsewhere; in
    // the launcher's working directory and with its standard streams. When the start fails, the window (if
    // any) gets the line "Fehler beim Starten: <reason>" and the result is false; nothing is closed.
    // Otherwise the result is true, or, with waitForExit, whether the program ended within timeout and
    // before the stop; a program that did not end runs on. A start through the shell that yielded no
    // process (the shell handed it to a program that runs already) has nothing to wait for: true. Then the
    // window (if any) is closed.
    bool StartProcess(const std::filesystem::path& fileName,
                      const std::optional<std::vector<std::string>>& arguments, ui::PhotinoWindow* window,
                      bool waitForExit, std::chrono::milliseconds timeout);

    // Starts fileName with the arguments as StartProcess does, without waiting, and closes the window once
    // the program runs. Nothing when it runs; otherwise the reason it could not be started, with no line
    // sent and nothing closed, so the caller can first undo what the start was for.
    std::optional<std::string> HandOver(const std::filesystem::path& fileName,
                                        const std::vector<std::string>& arguments, ui::PhotinoWindow& window);

private:
    // The started program (none when the shell handed the start on), or the reason it could not start.
    std::variant<std::optional<platform::ChildProcess>, std::string>
    Start(const std::filesystem::path& fileName, const std::vector<std::string>& arguments);

    std::shared_ptr<LogService> log_;
    std::stop_token stop_;
};

} // namespace launcher::process
