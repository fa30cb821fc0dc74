#pragma once

// The launcher's one window: a frameless web view that shows the local page.
//
// Threading contract:
//  - Setters and handler registrations are called before WaitForClose, on the thread that will call it.
//  - WaitForClose creates the native window and runs its message loop on the calling thread (the
//    window thread); every handler runs on that thread.
//  - Close, ShowMessage, SendNotification, SendWebMessageAsync, ChooseFolder, ScreenDpi, Size, SetSize,
//    Location, SetLocation, ChangeLocation and SetTopmost may be called from any thread. All but
//    SendWebMessageAsync and ChooseFolder are handed to the window thread and the caller waits for
//    them; SendWebMessageAsync only queues its text for the page, ChooseFolder waits only until its
//    dialog is shown (see there). Before the window exists or after it closed no window is touched:
//    reads return the stored values, SetSize, SetLocation, ChangeLocation and SetTopmost change the
//    stored values (which a window created later takes), the others do nothing, sends complete at once
//    without effect and ChooseFolder yields nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace launcher::ui {

struct WindowSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct WindowPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const WindowPoint&) const = default;
};

// The answer to a request for a URL of a custom scheme.
struct SchemeResponse {
    std::vector<std::uint8_t> body;
    std::string contentType;
};

class PhotinoWindow;

using CustomSchemeHandler =
    std::function<SchemeResponse(PhotinoWindow& sender, const std::string& scheme, const std::string& url)>;
using WebMessageHandler = std::function<void(PhotinoWindow& sender, const std::string& message)>;
using WindowCreatedHandler = std::function<void(PhotinoWindow& sender)>;
using WindowLocationHandler = std::function<void(PhotinoWindow& sender, WindowPoint location)>;
// Returns true to keep the window open.
using WindowClosingHandler = std::function<bool(PhotinoWindow& sender)>;

class PhotinoWindow {
public:
    virtual ~PhotinoWindow() = default;
    PhotinoWindow() = default;
    PhotinoWindow(const PhotinoWindow&) = delete;
    PhotinoWindow& operator=(const PhotinoWindow&) = delete;

    // Set before the native window exists.
    virtual PhotinoWindow& SetTitle(const std::string& title) = 0;
    virtual PhotinoWindow& SetIconFile(const std::string& path) = 0;
    virtual PhotinoWindow& SetUseOsDefaultSize(bool useDefault) = 0;
    virtual PhotinoWindow& SetUseOsDefaultLocation(bool useDefault) = 0;
    virtual PhotinoWindow& Center() = 0;
    virtual PhotinoWindow& SetChromeless(bool chromeless) = 0;
    virtual PhotinoWindow& SetResizable(bool resizable) = 0;
    virtual PhotinoWindow& RegisterCustomSchemeHandler(const std::string& scheme,
                                                       CustomSchemeHandler handler) = 0;
    virtual PhotinoWindow& RegisterWebMessageReceivedHandler(WebMessageHandler handler) = 0;
    virtual PhotinoWindow& RegisterWindowCreatedHandler(WindowCreatedHandler handler) = 0;
    virtual PhotinoWindow& RegisterWindowLocationChangedHandler(WindowLocationHandler handler) = 0;
    virtual PhotinoWindow& RegisterWindowClosingHandler(WindowClosingHandler handler) = 0;
    virtual PhotinoWindow& Load(const std::string& htmlFilePath) = 0;

    // Creates the window and runs its message loop; returns once it has closed.
    virtual void WaitForClose() = 0;

    // Callable from any thread.
    virtual PhotinoWindow& SetSize(WindowSize size) = 0;
    virtual WindowSize Size() = 0;
    virtual WindowPoint Location() = 0;
    virtual void SetLocation(WindowPoint location) = 0;
    // Reads the location and sets the one the change makes of it in one step on the window thread, so
    // that changes from several threads at once all take effect. The change must not call the window.
    virtual void ChangeLocation(const std::function<WindowPoint(WindowPoint current)>& change) = 0;
    virtual int ScreenDpi() = 0; // 96 is 100 %
    virtual void SetTopmost(bool topmost) = 0;
    virtual void Close() = 0;
    // Modal message box; returns once it was dismissed. 0 and 0 are the default buttons and icon.
    virtual void ShowMessage(const std::string& title, const std::string& text, int buttons = 0,
                             int icon = 0) = 0;
    // A missing notification service is not an error.
    virtual void SendNotification(const std::string& title, const std::string& body) = 0;
    // Hands the text to the page's message listeners. The future completes once the text is queued in
    // order for the page, not once the page has run its listeners. Texts reach the page in the order
    // their sends were made, so the texts of one thread arrive in the order that thread sent them.
    // Texts sent before the window closes are either delivered or dropped with the window.
    virtual std::future<void> SendWebMessageAsync(const std::string& text) = 0;
    // Shows the system's dialog for choosing a folder, modal to the window, opened in startFolder (an
    // existing folder). The dialog runs on the window thread and the call does not wait for the
    // player's answer: the future yields the chosen folder's absolute path once the player has
    // answered, or nothing when the player cancelled, when another folder dialog of the window is
    // still open, or when the window is not there or closes before an answer.
    virtual std::future<std::optional<std::filesystem::path>>
    ChooseFolder(const std::string& title, const std::filesystem::path& startFolder) = 0;
};

} // namespace launcher::ui
