#pragma once

// The launcher's window on Linux: a GTK 3 window holding a WebKitGTK web view.
//
// Threading: as PhotinoWindow. The thread that calls WaitForClose becomes the window thread; GTK and
// WebKit are touched on it only. Calls from other threads are queued onto it through one dispatch
// (an idle source of the default main context draining an owned task queue) and the caller waits for
// the result; a call made on the window thread runs at once. Before WaitForClose has created the
// window, and after it has closed, nothing is queued: reads give the stored values, sends complete at
// once without effect, the other operations do nothing.
//
// The page bridge: a user script, injected at document start into the top frame, defines
// window.external.sendMessage(text) and window.external.receiveMessage(callback). Only messages of the
// launcher's own page (the loaded file shown in the top frame) reach the message handler; the top
// frame never leaves that page and sub-frames show only about:srcdoc or about:blank. Refused http(s)
// navigations and new-window requests are opened in the system browser instead.

#include "ui/PhotinoWindow.h"

#include <exception>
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
    int ScreenDpi() override;
    void SetTopmost(bool topmost) override;
    void Close() override;
    // Every button and icon code shows an OK button and the information icon. Without a window the
    // title and text go to the standard error stream.
    void ShowMessage(const std::string& title, const std::string& text, int buttons = 0,
                     int icon = 0) override;
    void SendNotification(const std::string& title, const std::string& body) override;
    // From another thread: completes once the page's callbacks have run; a page without the bridge, a
    // failing evaluation or a closed window complete it as well, without an error. On the window thread
    // it completes once the text is handed to the engine, so waiting for it there cannot block.
    std::future<void> SendWebMessageAsync(const std::string& text) override;

private:
    struct Settings;
    struct Native;
    class TaskQueue;

    bool OnWindowThread() const;
    // Runs the operation on the window thread while the window exists; otherwise runs the fallback,
    // which must not touch GTK.
    template <class Result>
    Result RunOnWindowThread(const std::function<Result()>& live, const std::function<Result()>& fallback);

    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Native> native_;
    std::shared_ptr<TaskQueue> tasks_;
};

} // namespace launcher::ui
