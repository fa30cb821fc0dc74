#include "process/ProcessService.h"

#include "platform/ProcessStarter.h"
#include "protocol/PhotinoMessage.h"

#include <exception>
#include <system_error>
#include <utility>

namespace launcher::process {

namespace {

platform::ProcessStart Prepare(const std::filesystem::path& fileName,
                               const std::vector<std::string>& arguments) {
    // A session of its own: the game keeps running when the terminal the launcher was started from
    // goes away after the launcher has ended.
    return platform::ProcessStart{
        .program = fileName, .arguments = arguments, .workingDirectory = std::nullopt, .ownSession = true};
}

bool EndsInTime(platform::ChildProcess& child, std::chrono::milliseconds timeout, std::stop_token stop) {
    try {
        return child.WaitFor(timeout, std::move(stop)).has_value();
    } catch (const std::system_error&) {
        // The program has ended, only its exit status was lost; the exit status does not matter here.
        return true;
    }
}

} // namespace

ProcessService::ProcessService(std::shared_ptr<LogService> log, std::stop_token stop)
    : log_(std::move(log)), stop_(std::move(stop)) {}

std::variant<std::optional<platform::ChildProcess>, std::string>
ProcessService::Start(const std::filesystem::path& fileName, const std::vector<std::string>& arguments) {
    try {
        if (log_) {
            log_->Dispose();
        }
        return platform::StartThroughShell(Prepare(fileName, arguments));
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

bool ProcessService::StartProcess(const std::filesystem::path& fileName,
                                  const std::optional<std::vector<std::string>>& arguments,
                                  ui::PhotinoWindow* window, bool waitForExit,
                                  std::chrono::milliseconds timeout) {
    auto started = Start(fileName, arguments.value_or(std::vector<std::string>{}));
    if (const auto* failure = std::get_if<std::string>(&started)) {
        if (window != nullptr) {
            protocol::SendLine(*window, "Fehler beim Starten: " + *failure);
        }
        return false;
    }
    // A start through the shell that handed the work to a running program leaves nothing to wait for.
    auto& child = std::get<std::optional<platform::ChildProcess>>(started);
    const bool result = waitForExit && child ? EndsInTime(*child, timeout, stop_) : true;
    if (window != nullptr) {
        window->Close();
    }
    return result;
}

std::optional<std::string> ProcessService::HandOver(const std::filesystem::path& fileName,
                                                    const std::vector<std::string>& arguments,
                                                    ui::PhotinoWindow& window) {
    auto started = Start(fileName, arguments);
    if (auto* failure = std::get_if<std::string>(&started)) {
        return std::move(*failure);
    }
    window.Close();
    return std::nullopt;
}

} // namespace launcher::process
