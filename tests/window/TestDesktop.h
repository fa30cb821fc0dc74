#pragma once

// A desktop of the test process's own: a private X display and a private session bus.

#include <chrono>
#include <optional>
#include <string>

namespace launcher::testkit {

// Starts, on first use, an Xvfb on a free display (1280 x 1024) and a session bus on which nothing is
// started on demand, and points DISPLAY and DBUS_SESSION_BUS_ADDRESS at them. Both end with the
// process. Settings that GTK stores stay in memory. Nothing the tests show reaches the developer's
// own desktop.
void UseTestDesktop();

// The address of the private session bus.
std::string TestSessionBusAddress();

// The X window id of the first window whose name is exactly the title; waits for it to appear (up to
// the limit), empty when it does not.
std::string FindWindowId(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(30));

// Waits until no window whose name is exactly the title is shown; false when one still is after a
// generous bound.
bool WaitUntilNoWindowShows(const std::string& title);

// Where a window is on the screen and its size, as the X server has it.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowGeometry&) const = default;
};
WindowGeometry ReadWindowGeometry(const std::string& windowId);

// The window that the window is transient for (a dialog's parent), as a decimal id like FindWindowId
// gives; empty when it has none.
std::string TransientParentOf(const std::string& windowId);

// Answers GTK's folder dialog with the keyboard: types the folder into its location field and
// confirms it, or with nothing, cancels the dialog.
void AnswerFolderDialog(const std::string& dialogId, const std::optional<std::string>& folder);

} // namespace launcher::testkit
