/*
 * A fake window for tests that records what the launcher asks of it. The chained setters and
 * handler registrations write the public fields directly, without the mutex. The runtime calls
 * (size, location, DPI, close, messages, notifications, dialogs) record under one mutex. Close,
 * ShowMessage and SendWebMessageAsync also wake the condition variable that WaitForLineContaining
 * sleeps on. Tests read copies of the records and script DPI, location and folder answers. The
 * Raise* methods fire the stored handlers on the calling thread, as the window's own events would.
 */
#include "testkit/FakeWindow.h"

namespace launcher::testkit {

using ui::PhotinoWindow;

// Like the other builder setters, this writes a public field without locking and returns *this so
// calls chain as they do on the real window.
PhotinoWindow& FakeWindow::SetTitle(const std::string& value) {
    title = value;
    return *this;
}
PhotinoWindow& FakeWindow::SetIconFile(const std::string& path) {
    iconFile = path;
    return *this;
}
PhotinoWindow& FakeWindow::SetUseOsDefaultSize(bool useDefault) {
    useOsDefaultSize = useDefault;
    return *this;
}
PhotinoWindow& FakeWindow::SetUseOsDefaultLocation(bool useDefault) {
    useOsDefaultLocation = useDefault;
    return *this;
}
PhotinoWindow& FakeWindow::Center() {
    centered = true;
    return *this;
}
PhotinoWindow& FakeWindow::SetChromeless(bool value) {
    chromeless = value;
    return *this;
}
PhotinoWindow& FakeWindow::SetResizable(bool value) {
    resizable = value;
    return *this;
}
PhotinoWindow& FakeWindow::RegisterCustomSchemeHandler(const std::string& scheme,
                                                       ui::CustomSchemeHandler handler) {
    // Each scheme name is appended, but only the last handler is kept: after registering two
    // schemes, both names are in schemes while schemeHandler holds the second one's handler.
    schemes.push_back(scheme);
    schemeHandler = std::move(handler);
    return *this;
}
PhotinoWindow& FakeWindow::RegisterWebMessageReceivedHandler(ui::WebMessageHandler handler) {
    webMessageHandler = std::move(handler);
    return *this;
}
PhotinoWindow& FakeWindow::RegisterWindowCreatedHandler(ui::WindowCreatedHandler handler) {
    createdHandler = std::move(handler);
    return *this;
}
PhotinoWindow& FakeWindow::RegisterWindowLocationChangedHandler(ui::WindowLocationHandler handler) {
    locationHandler = std::move(handler);
    return *this;
}
PhotinoWindow& FakeWindow::RegisterWindowClosingHandler(ui::WindowClosingHandler handler) {
    closingHandler = std::move(handler);
    return *this;
}
PhotinoWindow& FakeWindow::Load(const std::string& htmlFilePath) {
    loadedFile = htmlFilePath;
    return *this;
}
// Returns at once; a test drives the window's life itself through the Raise* methods.
void FakeWindow::WaitForClose() {}

// The current size and the log of writes change together under the lock, so Size() reads back the
// last value in SizeWrites().
PhotinoWindow& FakeWindow::SetSize(ui::WindowSize size) {
    const std::scoped_lock lock(mutex_);
    size_ = size;
    sizeWrites_.push_back(size);
    return *this;
}
ui::WindowSize FakeWindow::Size() {
    const std::scoped_lock lock(mutex_);
    return size_;
}
ui::WindowPoint FakeWindow::Location() {
    const std::scoped_lock lock(mutex_);
    return location_;
}
void FakeWindow::SetLocation(ui::WindowPoint location) {
    const std::scoped_lock lock(mutex_);
    location_ = location;
    locationWrites_.push_back(location);
}
// The callback runs while mutex_ is held, and std::mutex is not recursive, so change must not call
// any locking member of this window. Its result becomes the location and is logged like a
// SetLocation.
void FakeWindow::ChangeLocation(const std::function<ui::WindowPoint(ui::WindowPoint current)>& change) {
    const std::scoped_lock lock(mutex_);
    location_ = change(location_);
    locationWrites_.push_back(location_);
}
// 96 until a test calls SetScreenDpi.
int FakeWindow::ScreenDpi() {
    const std::scoped_lock lock(mutex_);
    return dpi_;
}
// Only logged; nothing else reads it.
void FakeWindow::SetTopmost(bool topmost) {
    const std::scoped_lock lock(mutex_);
    topmost_.push_back(topmost);
}
// The count is raised in an inner scope so the lock is released before notify_all, and woken
// waiters can take it at once.
void FakeWindow::Close() {
    {
        const std::scoped_lock lock(mutex_);
        ++closeCount_;
    }
    changed_.notify_all();
}
// The buttons and icon arguments are dropped; only title and text are kept.
void FakeWindow::ShowMessage(const std::string& boxTitle, const std::string& text, int, int) {
    {
        const std::scoped_lock lock(mutex_);
        messageBoxes_.push_back({boxTitle, text});
    }
    changed_.notify_all();
}
// There is no notify here, so a waiter is not woken by a notification alone.
void FakeWindow::SendNotification(const std::string& notificationTitle, const std::string& body) {
    const std::scoped_lock lock(mutex_);
    notifications_.push_back({notificationTitle, body});
}
// The promise is fulfilled before the future is returned, so a caller's get() or wait() returns
// immediately.
std::future<void> FakeWindow::SendWebMessageAsync(const std::string& text) {
    {
        const std::scoped_lock lock(mutex_);
        sent_.push_back(text);
    }
    changed_.notify_all();
    std::promise<void> delivered;
    delivered.set_value();
    return delivered.get_future();
}
// The request is recorded and the current answer read under one lock, so each dialog gets the
// answer in force when it was recorded. It is empty (cancelled) until AnswerFolderDialogsWith sets
// one.
std::future<std::optional<std::filesystem::path>>
FakeWindow::ChooseFolder(const std::string& dialogTitle, const std::filesystem::path& startFolder) {
    std::promise<std::optional<std::filesystem::path>> answer;
    {
        const std::scoped_lock lock(mutex_);
        folderDialogs_.push_back({dialogTitle, startFolder});
        answer.set_value(folderAnswer_);
    }
    return answer.get_future();
}

// Only sent texts are cleared; every other record is kept.
void FakeWindow::ClearSent() {
    const std::scoped_lock lock(mutex_);
    sent_.clear();
}

std::vector<std::string> FakeWindow::SentTexts() const {
    const std::scoped_lock lock(mutex_);
    return sent_;
}
// value() is taken without a check, so every sent text must parse or this call fails.
std::vector<protocol::PhotinoMessage> FakeWindow::SentMessages() const {
    std::vector<protocol::PhotinoMessage> messages;
    for (const auto& text : SentTexts()) {
        messages.push_back(protocol::ReadPhotinoMessage(text).value());
    }
    return messages;
}
// Other message kinds are skipped; a MESSAGE without a Message text counts as an empty line.
std::vector<std::string> FakeWindow::SentLines() const {
    std::vector<std::string> lines;
    for (const auto& message : SentMessages()) {
        if (message.MessageType == protocol::PhotinoMessageType::MESSAGE) {
            lines.push_back(message.Message.value_or(""));
        }
    }
    return lines;
}
// First scans, then sleeps until any notify or the deadline, and rescans after each wake-up. On
// timeout it scans one last time, so a line sent just before the deadline is still found. With the
// default limit, a line that never comes costs about ten seconds.
std::optional<std::string> FakeWindow::WaitForLineContaining(const std::string& fragment,
                                                             std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        for (const auto& line : SentLines()) {
            if (line.find(fragment) != std::string::npos) {
                return line;
            }
        }
        // Taken only after the scan, because SentLines locks mutex_ itself; the lock dies at the
        // end of each loop pass, so the next scan runs unlocked.
        std::unique_lock lock(mutex_);
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // Released first for the same reason: the final SentLines call locks mutex_ itself.
            lock.unlock();
            for (const auto& line : SentLines()) {
                if (line.find(fragment) != std::string::npos) {
                    return line;
                }
            }
            return std::nullopt;
        }
    }
}
// Each accessor returns a copy taken under the lock, safe to inspect while the launcher keeps
// writing.
std::vector<FakeWindow::Notification> FakeWindow::Notifications() const {
    const std::scoped_lock lock(mutex_);
    return notifications_;
}
std::vector<FakeWindow::MessageBox> FakeWindow::MessageBoxes() const {
    const std::scoped_lock lock(mutex_);
    return messageBoxes_;
}
std::vector<FakeWindow::FolderDialog> FakeWindow::FolderDialogs() const {
    const std::scoped_lock lock(mutex_);
    return folderDialogs_;
}
std::vector<bool> FakeWindow::TopmostChanges() const {
    const std::scoped_lock lock(mutex_);
    return topmost_;
}
std::vector<ui::WindowPoint> FakeWindow::LocationWrites() const {
    const std::scoped_lock lock(mutex_);
    return locationWrites_;
}
std::vector<ui::WindowSize> FakeWindow::SizeWrites() const {
    const std::scoped_lock lock(mutex_);
    return sizeWrites_;
}
int FakeWindow::CloseCount() const {
    const std::scoped_lock lock(mutex_);
    return closeCount_;
}

void FakeWindow::SetScreenDpi(int dpi) {
    const std::scoped_lock lock(mutex_);
    dpi_ = dpi;
}
// Unlike SetLocation, this does not append to LocationWrites, so scripted positions stay apart
// from the launcher's own writes.
void FakeWindow::SetCurrentLocation(ui::WindowPoint location) {
    const std::scoped_lock lock(mutex_);
    location_ = location;
}
void FakeWindow::AnswerFolderDialogsWith(std::optional<std::filesystem::path> chosen) {
    const std::scoped_lock lock(mutex_);
    folderAnswer_ = std::move(chosen);
}
// Handlers run outside the lock, on the caller's thread; an unregistered handler makes the call a
// no-op.
void FakeWindow::RaiseCreated() {
    if (createdHandler) {
        createdHandler(*this);
    }
}
void FakeWindow::RaiseMoved(ui::WindowPoint location) {
    // The location is updated before the handler runs, so a handler calling Location() sees the
    // new point.
    SetCurrentLocation(location);
    if (locationHandler) {
        locationHandler(*this, location);
    }
}
void FakeWindow::RaiseWebMessage(const std::string& text) {
    if (webMessageHandler) {
        webMessageHandler(*this, text);
    }
}
bool FakeWindow::RaiseClosing() {
    // With no handler registered, this reports false.
    return closingHandler ? closingHandler(*this) : false;
}

} // namespace launcher::testkit
