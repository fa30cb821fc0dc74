#pragma once

// Ties together, while the window is open, the command line, the LauncherService and the window:
// sets the window up, receives the page's messages and hands each to a background run.

#include "app/BackgroundRuns.h"
#include "app/CommandLine.h"
#include "app/LauncherService.h"
#include "ui/PhotinoWindow.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace launcher::app {

inline constexpr std::int32_t kWindowWidth = 1024;
inline constexpr std::int32_t kWindowHeight = 800;

// The answer to every URL of the "app" scheme.
extern const std::string kAppSchemeScript;

// Sizes the window for the dots per inch of its screen; 96 dpi is 100 %.
ui::PhotinoWindow& SetDpiAwareSize(ui::PhotinoWindow& window, std::int32_t width, std::int32_t height);

class LauncherSession {
public:
    LauncherSession(CommandLine options, LauncherService& service, ui::PhotinoWindow& window);

    // Title, icon, size, position, frame, the "app" scheme, the handlers and the page.
    void ConfigureWindow();

    // The receiving run of one page message: log, read, answer. Blocking; throws what it does not handle.
    void ReceiveMessage(ui::PhotinoWindow& sender, const std::string& text);

    // Starts work as a run in the background, as every page message is handled. The run is counted
    // until it ends. A failure of the outside world that leaves it becomes one line for the player, a
    // cancelled step ends it quietly, and any other failure is reported as a crash.
    void StartRun(std::function<void()> work);

    // The last resort for a failure that nothing caught.
    void ReportFailure(std::exception_ptr failure);

    // Waits for running runs; true when none is left.
    bool WaitForRuns(std::chrono::milliseconds limit) { return runs_.WaitForAll(limit); }

    enum class CloseOutcome {
        Clean,     // every run has ended
        RunsStuck, // a run did not end within the grace period
        Crashed,   // a run failed with a fault of the program
    };
    // After the window has closed: requests the stop, gives the runs the grace period to end, then
    // disposes of the service.
    CloseOutcome FinishAfterClose(std::chrono::milliseconds gracePeriod);
    bool Crashed() const { return crashed_; }

private:
    void RunReportingOutsideFailures(const std::function<void()>& work);
    void OnWebMessage(ui::PhotinoWindow& sender, const std::string& text);
    void OnCreated(ui::PhotinoWindow& sender);
    void OnMoved(ui::PhotinoWindow& sender);
    bool OnClosing(ui::PhotinoWindow& sender);

    CommandLine options_;
    LauncherService& service_;
    ui::PhotinoWindow& window_;
    BackgroundRuns runs_;
    std::atomic<bool> created_{false};
    std::atomic<bool> crashed_{false};
};

} // namespace launcher::app
