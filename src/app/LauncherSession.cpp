/*
 * Connects the window to the LauncherService for as long as the window is open. ConfigureWindow
 * registers the handlers and loads the page. Each page message then passes from OnWebMessage to
 * StartRun, which gives it to BackgroundRuns and sorts any failure into a cancellation, a line for
 * the player or a crash. Closing starts the sign-out as one more run. FinishAfterClose then stops
 * the service, waits for the runs, disposes of the service and reports how everything ended. The
 * handlers may run on different threads, so created_ and crashed_ are atomics.
 */
#include "app/LauncherSession.h"

#include "app/CrashReport.h"
#include "app/OutsideFailures.h"
#include "common/StartupTrace.h"
#include "platform/PathText.h"
#include "protocol/PhotinoMessage.h"

namespace launcher::app {

// Raw string; when a page loads it, it sets a 1000 ms timeout that raises an alert.
const std::string kAppSchemeScript = R"(
        (() => {
            window.setTimeout(() => {
                alert("🎉 Dynamically inserted JavaScript.");
            }, 1000);
        })();
    )";

ui::PhotinoWindow& SetDpiAwareSize(ui::PhotinoWindow& window, std::int32_t width, std::int32_t height) {
    const std::int32_t dpi = window.ScreenDpi();
    // Scales from 96 dpi with integer division, which truncates; for example at 144 dpi, 1024 by
    // 800 becomes 1536 by 1200.
    const ui::WindowSize wanted{(width * dpi) / 96, (height * dpi) / 96};
    // SetSize is called only when the size differs from the current size.
    if (window.Size() != wanted) {
        window.SetSize(wanted);
    }
    return window;
}

LauncherSession::LauncherSession(CommandLine options, LauncherService& service, ui::PhotinoWindow& window)
    : options_(std::move(options)), service_(service), window_(window),
      runs_([this](std::exception_ptr failure) { ReportFailure(failure); }) {}

void LauncherSession::ConfigureWindow() {
    const auto wwwroot = service_.BaseDirectory() / "wwwroot";
    // The logical 1024 by 800 size is set here; OnCreated rescales it for the screen's dpi once
    // the window exists.
    window_.SetTitle("Varnholm Launcher")
        .SetIconFile(platform::Utf8FromPath(wwwroot / "assets" / "sonne-1-icon.ico"))
        .SetUseOsDefaultSize(false)
        .SetSize({kWindowWidth, kWindowHeight})
        .SetUseOsDefaultLocation(false)
        .Center()
        .SetChromeless(true)
        .SetResizable(false);
    window_.RegisterCustomSchemeHandler(
        "app", [](ui::PhotinoWindow&, const std::string&, const std::string&) {
            // Every request to the scheme gets the same script with type text/javascript; the
            // handler ignores its arguments.
            return ui::SchemeResponse{{kAppSchemeScript.begin(), kAppSchemeScript.end()}, "text/javascript"};
        });
    window_.RegisterWebMessageReceivedHandler(
        [this](ui::PhotinoWindow& sender, const std::string& text) { OnWebMessage(sender, text); });
    window_.RegisterWindowClosingHandler([this](ui::PhotinoWindow& sender) { return OnClosing(sender); });
    window_.RegisterWindowCreatedHandler([this](ui::PhotinoWindow& sender) { OnCreated(sender); });
    window_.RegisterWindowLocationChangedHandler(
        [this](ui::PhotinoWindow& sender, ui::WindowPoint) { OnMoved(sender); });
    // The page is loaded from wwwroot/index.html below the base directory, with the path made
    // absolute first.
    window_.Load(platform::Utf8FromPath(std::filesystem::absolute(wwwroot / "index.html")));
}

void LauncherSession::OnWebMessage(ui::PhotinoWindow& sender, const std::string& text) {
    // text is copied into the run, because the handler's string can be gone by the time the run
    // executes on its worker thread.
    StartRun([this, &sender, text] { ReceiveMessage(sender, text); });
}

void LauncherSession::StartRun(std::function<void()> work) {
    runs_.Start([this, work = std::move(work)] { RunReportingOutsideFailures(work); });
}

void LauncherSession::RunReportingOutsideFailures(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        const auto failure = std::current_exception();
        // Cancellation is tested first, so a stopped run never produces a line or a crash.
        if (IsCancellation(failure)) {
            return;
        }
        const auto line = OutsideFailureLine(failure);
        if (!line) {
            // Any other failure is rethrown to runs_, whose handler reports it through
            // ReportFailure.
            throw;
        }
        // Once the launcher stops, the window is gone and nobody is left to read the line.
        if (!service_.StopToken().stop_requested()) {
            protocol::SendLine(window_, *line);
        }
    }
}

void LauncherSession::ReceiveMessage(ui::PhotinoWindow& sender, const std::string& text) {
    // The raw text is logged before it is parsed, so unreadable messages appear in the log as
    // well.
    service_.WriteToLog("received", text);
    const auto message = protocol::ReadPhotinoMessage(text);
    // A message from any other window, or one that cannot be parsed, is dropped after it has been
    // logged.
    if (&sender != &window_ || !message) {
        return;
    }
    // The update line is sent before HandleUiMessage answers READY, so the page gets it ahead of
    // the ready answer; this happens on each READY while updatedFrom is set.
    if (message->MessageType == protocol::PhotinoMessageType::READY && options_.updatedFrom) {
        protocol::SendLine(window_, "Update des Launchers von Version " + *options_.updatedFrom +
                                        " auf Version " + service_.Settings().version + " erfolgreich!");
    }
    service_.HandleUiMessage(window_, *message);
    if (message->MessageType == protocol::PhotinoMessageType::READY) {
        // Everything the page gets at its start is queued now.
        MarkStartup("ready-answered");
    }
}

void LauncherSession::OnCreated(ui::PhotinoWindow& sender) {
    if (&sender != &window_) {
        return;
    }
    SetDpiAwareSize(window_, kWindowWidth, kWindowHeight);
    // Moves before this point are ignored by OnMoved.
    created_ = true;
}

void LauncherSession::OnMoved(ui::PhotinoWindow& sender) {
    // The size follows the scaling of the screen the window is on, from its creation on.
    if (&sender == &window_ && created_) {
        SetDpiAwareSize(window_, kWindowWidth, kWindowHeight);
    }
}

bool LauncherSession::OnClosing(ui::PhotinoWindow& sender) {
    // The sign-out runs in the grace period after the window closed; closing never waits for it.
    service_.HandleClosing(sender, [this](std::function<void()> work) { StartRun(std::move(work)); });
    return false;
}

LauncherSession::CloseOutcome LauncherSession::FinishAfterClose(std::chrono::milliseconds gracePeriod) {
    // The stop comes first, so that waits and requests inside the runs cancel and the grace period
    // is spent only on unwinding.
    service_.RequestStop();
    const bool runsEnded = runs_.WaitForAll(gracePeriod);
    // Dispose runs even when runs are still going; a stuck run may still hold the general HTTP
    // client through its shared pointer.
    service_.Dispose();
    // A crash outranks stuck runs in the result.
    if (crashed_) {
        return CloseOutcome::Crashed;
    }
    return runsEnded ? CloseOutcome::Clean : CloseOutcome::RunsStuck;
}

void LauncherSession::ReportFailure(std::exception_ptr failure) {
    // The flag is set before the report, so FinishAfterClose sees it even when the report itself
    // fails.
    crashed_ = true;
    ReportCrash(window_, failure);
}

} // namespace launcher::app
