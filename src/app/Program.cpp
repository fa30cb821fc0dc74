#include "app/Program.h"

#include "app/CrashReport.h"
#include "app/LauncherService.h"
#include "app/LauncherSession.h"
#include "platform/System.h"
#include "ui/GtkPhotinoWindow.h"
#include "update/InterruptedUpdate.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <system_error>

namespace launcher::app {

namespace {
using namespace std::chrono_literals;

// Runs still going when the window has closed get this long to end after the stop was requested
// (a sign-out finishing, a cancelled request unwinding).
constexpr auto kRunsGracePeriod = 5s;

std::atomic<LauncherSession*> activeSession{nullptr};

// A failure on a thread that no run guards ends here: the same report as for a failed run.
[[noreturn]] void OnTerminate() {
    if (auto* session = activeSession.load()) {
        session->ReportFailure(std::current_exception());
    }
    std::abort();
}
} // namespace

std::filesystem::path Program::BaseDirectory() {
    return platform::ExecutableFolder();
}

int Program::Main(int argc, char** argv) {
    const auto settings = BuildSettings::FromBuild();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto outcome = ParseCommandLine(arguments, settings.version);
    if (const auto* exitCode = std::get_if<int>(&outcome)) {
        return *exitCode;
    }
    return OpenLauncher(std::get<CommandLine>(outcome));
}

void Program::RepairInterruptedUpdate(const std::filesystem::path& baseDirectory) {
    try {
        for (const auto& note : update::RepairInterruptedUpdate(baseDirectory)) {
            std::cerr << "Unterbrochenes Launcher-Update: " << note << std::endl;
        }
    } catch (const std::filesystem::filesystem_error& error) {
        // The launcher still starts; the next start tries again.
        std::cerr << "Ein unterbrochenes Launcher-Update lässt sich nicht bereinigen: " << error.what()
                  << std::endl;
    }
}

int Program::OpenLauncher(const CommandLine& options) {
    RepairInterruptedUpdate(BaseDirectory());
    std::optional<LauncherService> created;
    try {
        created.emplace(BaseDirectory(), BuildSettings::FromBuild());
    } catch (const std::system_error& error) {
        // "log.txt" cannot be created: a read-only folder, or a folder of that name.
        std::cerr << "Der Launcher kann nicht starten: " << error.what() << std::endl;
        return 1;
    }
    LauncherService& service = *created;
    if (options.noSelfUpdate) {
        service.SelfUpdate().DisableSelfUpdate();
    }
    ui::GtkPhotinoWindow window;
    LauncherSession session(options, service, window);
    session.ConfigureWindow();

    window.SetUnhandledFailureHandler(
        [&session](std::exception_ptr failure) { session.ReportFailure(failure); });
    activeSession = &session;
    std::set_terminate(OnTerminate);

    try {
        window.WaitForClose();
    } catch (...) {
        activeSession = nullptr;
        service.Dispose();
        std::cerr << DescribeFailure(std::current_exception()) << std::endl;
        return 1;
    }

    const auto outcome = session.FinishAfterClose(kRunsGracePeriod);
    activeSession = nullptr;
    switch (outcome) {
    case LauncherSession::CloseOutcome::Crashed:
        std::abort();
    case LauncherSession::CloseOutcome::RunsStuck:
        // A run is stuck in a wait it cannot leave; everything of ours is flushed, so end here
        // instead of tearing down objects that run still uses.
        std::fflush(nullptr);
        std::_Exit(0);
    case LauncherSession::CloseOutcome::Clean:
        break;
    }
    return 0;
}

} // namespace launcher::app
