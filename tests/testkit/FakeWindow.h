#pragma once

// A window that records what the launcher asks of it. Thread-safe like the real one.

#include "protocol/PhotinoMessage.h"
#include "ui/PhotinoWindow.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace launcher::testkit {

class FakeWindow : public ui::PhotinoWindow {
public:
    ui::PhotinoWindow& SetTitle(const std::string& title) override;
    ui::PhotinoWindow& SetIconFile(const std::string& path) override;
    ui::PhotinoWindow& SetUseOsDefaultSize(bool useDefault) override;
    ui::PhotinoWindow& SetUseOsDefaultLocation(bool useDefault) override;
    ui::PhotinoWindow& Center() override;
    ui::PhotinoWindow& SetChromeless(bool chromeless) override;
    ui::PhotinoWindow& SetResizable(bool resizable) override;
    ui::PhotinoWindow& RegisterCustomSchemeHandler(const std::string& scheme,
                                                   ui::CustomSchemeHandler handler) override;
    ui::PhotinoWindow& RegisterWebMessageReceivedHandler(ui::WebMessageHandler handler) override;
    ui::PhotinoWindow& RegisterWindowCreatedHandler(ui::WindowCreatedHandler handler) override;
    ui::PhotinoWindow& RegisterWindowLocationChangedHandler(ui::WindowLocationHandler handler) override;
    ui::PhotinoWindow& RegisterWindowClosingHandler(ui::WindowClosingHandler handler) override;
    ui::PhotinoWindow& Load(const std::string& htmlFilePath) override;
    void WaitForClose() override;

    ui::PhotinoWindow& SetSize(ui::WindowSize size) override;
    ui::WindowSize Size() override;
    ui::WindowPoint Location() override;
    void SetLocation(ui::WindowPoint location) override;
    void ChangeLocation(const std::function<ui::WindowPoint(ui::WindowPoint current)>& change) override;
    int ScreenDpi() override;
    void SetTopmost(bool topmost) override;
    void Close() override;
    void ShowMessage(const std::string& title, const std::string& text, int buttons, int icon) override;
    void SendNotification(const std::string& title, const std::string& body) override;
    std::future<void> SendWebMessageAsync(const std::string& text) override;
    // Records the request and answers with what AnswerFolderDialogsWith set (nothing at first).
    std::future<std::optional<std::filesystem::path>>
    ChooseFolder(const std::string& title, const std::filesystem::path& startFolder) override;

    // What was recorded.
    struct Notification {
        std::string title;
        std::string body;
    };
    struct MessageBox {
        std::string title;
        std::string text;
    };
    struct FolderDialog {
        std::string title;
        std::filesystem::path startFolder;
        bool operator==(const FolderDialog&) const = default;
    };
    std::vector<std::string> SentTexts() const;
    // Forgets what was sent so far, for a test that looks at a second round on its own.
    void ClearSent();
    std::vector<protocol::PhotinoMessage> SentMessages() const;
    // The Message texts of the MESSAGE kind, in order.
    std::vector<std::string> SentLines() const;
    // Waits until a sent line contains the fragment; yields the line.
    std::optional<std::string>
    WaitForLineContaining(const std::string& fragment,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    std::vector<Notification> Notifications() const;
    std::vector<MessageBox> MessageBoxes() const;
    std::vector<FolderDialog> FolderDialogs() const;
    std::vector<bool> TopmostChanges() const;
    // Every location set, by SetLocation or ChangeLocation.
    std::vector<ui::WindowPoint> LocationWrites() const;
    std::vector<ui::WindowSize> SizeWrites() const;
    int CloseCount() const;

    // Scripted state.
    void SetScreenDpi(int dpi);
    void SetCurrentLocation(ui::WindowPoint location);
    // The player's answer to every folder dialog from now on; nothing: cancelled.
    void AnswerFolderDialogsWith(std::optional<std::filesystem::path> chosen);
    // Raises the handlers as the real window would, on the calling thread.
    void RaiseCreated();
    void RaiseMoved(ui::WindowPoint location);
    void RaiseWebMessage(const std::string& text);
    bool RaiseClosing();

    std::string title;
    std::string iconFile;
    std::string loadedFile;
    bool chromeless = false;
    bool resizable = true;
    bool centered = false;
    bool useOsDefaultSize = true;
    bool useOsDefaultLocation = true;
    std::vector<std::string> schemes;
    ui::CustomSchemeHandler schemeHandler;
    ui::WebMessageHandler webMessageHandler;
    ui::WindowCreatedHandler createdHandler;
    ui::WindowLocationHandler locationHandler;
    ui::WindowClosingHandler closingHandler;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> sent_;
    std::vector<Notification> notifications_;
    std::vector<MessageBox> messageBoxes_;
    std::vector<FolderDialog> folderDialogs_;
    std::optional<std::filesystem::path> folderAnswer_;
    std::vector<bool> topmost_;
    std::vector<ui::WindowPoint> locationWrites_;
    std::vector<ui::WindowSize> sizeWrites_;
    ui::WindowSize size_{};
    ui::WindowPoint location_{};
    int dpi_ = 96;
    int closeCount_ = 0;
};

} // namespace launcher::testkit
