#pragma once

// The launcher's window on Linux: a GTK 3 window holding a WebKitGTK web view.
//
// Threading: as PhotinoWindow. The thread that calls WaitForClose becomes the window thread; GTK and
// WebKit are touched on it only. Calls from other threads are queued onto it through one dispatch
// (WindowTaskQueue: idle sources of the default main context draining an owned task queue) and the
// caller waits for the result; a call made on the window thread runs at once. Sends do not wait for
// the window thread: they queue their texts in the page's outbox (PageOutbox), and the window thread
// hands all queued texts to the page in one script evaluation, with one evaluation on its way at a
// time. Before WaitForClose has created the window, and after it has closed, nothing is queued: reads
// give the stored values, sends complete at once without effect, SetSize, SetLocation, ChangeLocation
// and SetTopmost change the stored values, the other operations do nothing.
//
// The page bridge and what the page may navigate to: see PagePolicy. Refused http(s) navigations and
// new-window requests are opened in the system browser instead.
//
// Moves: the window reports, and relative moves build on, the last position it asked for until the
// window system has caught up with it (see RequestedLocation).
//
// Stopping: while the window runs, SIGTERM, SIGINT and SIGHUP close it the way the window manager's
// close does: the closing handler decides, then the window closes and WaitForClose returns.

#include "ui/PageOutbox.h"
#include "ui/PhotinoWindow.h"
#include "ui/WindowTaskQueue.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace launcher::ui {

class GtkPhotinoWindow final : public PhotinoWindow {
public:
    // Receives failures that escaped a handler; they are caught where the window system called in.
    using FailureHandler = std::function<void(std::exception_ptr failure)>;
    // Opens a URL outside the launcher; the system browser unless replaced.
    using ExternalLinkOpener = std::function<void(const std::string& url)>;

    static constexpr std::size_t maxCustomSchemes = 16;

    GtkPhotinoWindow();
    ~GtkPhotinoWindow() override;

    PhotinoWindow& SetTitle(const std::string& title) override;
    // A missing or unreadable icon file leaves the window without an icon.
    PhotinoWindow& SetIconFile(const std::string& path) override;
    PhotinoWindow& SetUseOsDefaultSize(bool useDefault) override;
    PhotinoWindow& SetUseOsDefaultLocation(bool useDefault) override;
    PhotinoWindow& Center() override;
    PhotinoWindow& SetChromeless(bool chromeless) override;
    PhotinoWindow& SetResizable(bool resizable) override;
    // Throws std::logic_error once the window exists and std::length_error beyond maxCustomSchemes.
    // Registering a scheme again replaces its handler.
    PhotinoWindow& RegisterCustomSchemeHandler(const std::string& scheme,
                                               CustomSchemeHandler handler) override;
    PhotinoWindow& RegisterWebMessageReceivedHandler(WebMessageHandler handler) override;
    PhotinoWindow& RegisterWindowCreatedHandler(WindowCreatedHandler handler) override;
    PhotinoWindow& RegisterWindowLocationChangedHandler(WindowLocationHandler handler) override;
    PhotinoWindow& RegisterWindowClosingHandler(WindowClosingHandler handler) override;
    // A relative path is taken relative to the working directory at this call.
    PhotinoWindow& Load(const std::string& htmlFilePath) override;

    // Without a failure handler an escaped failure ends the process (std::terminate).
    GtkPhotinoWindow& SetUnhandledFailureHandler(FailureHandler handler);
    GtkPhotinoWindow& SetExternalLinkOpener(ExternalLinkOpener opener);

    // Throws std::runtime_error (German text for the player) when there is no display to open on, and
    // std::logic_error when called a second time.
    void WaitForClose() override;

    PhotinoWindow& SetSize(WindowSize size) override;
    WindowSize Size() override;
    WindowPoint Location() override;
    void SetLocation(WindowPoint location) override;
    void ChangeLocation(const std::function<WindowPoint(WindowPoint current)>& change) override;
    int ScreenDpi() override;
    void SetTopmost(bool topmost) override;
    void Close() override;
    // Every button and icon code shows an OK button and the information icon. Without a window the
    // title and text go to the standard error stream.
    void ShowMessage(const std::string& title, const std::string& text, int buttons = 0,
                     int icon = 0) override;
    void SendNotification(const std::string& title, const std::string& body) override;
    // The returned future is already complete: from any thread, also the window thread, the text is
    // queued in order for the page when the call returns. The page's listeners run later, on the page
    // that is shown then; a page without the bridge (while it loads) loses the texts of that batch,
    // without an error for the sender. Texts queued when the window closes are dropped with it.
    std::future<void> SendWebMessageAsync(const std::string& text) override;
    // GtkFileChooserNative in select-folder mode: a desktop portal's dialog where the session offers
    // one to the launcher, GTK's own dialog otherwise. Accept and cancel read "Auswählen" and
    // "Abbrechen"; new folders may be made in the dialog. Close and the stop signals end an open
    // dialog without an answer before they close the window.
    std::future<std::optional<std::filesystem::path>>
    ChooseFolder(const std::string& title, const std::filesystem::path& startFolder) override;

private:
    struct Settings;
    struct Native;

    bool OnWindowThread() const;
    // Runs the operation on the window thread while the window exists; otherwise runs the fallback,
    // which must not touch GTK.
    template <class Result>
    Result RunOnWindowThread(const std::function<Result()>& live, const std::function<Result()>& fallback);

    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Native> native_;
    std::shared_ptr<WindowTaskQueue> tasks_;
    std::shared_ptr<PageOutbox> outbox_;
};

} // namespace launcher::ui
