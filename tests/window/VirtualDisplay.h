#pragma once

// A private X display for window tests.

#include <string>

namespace launcher::testkit {

// Starts an Xvfb for this process on first use (a free display number, 1280 x 1024) and points
// DISPLAY at it. The server ends with the process.
void UseVirtualDisplay();

// The X window id of the first window whose name is exactly the title; waits for it to appear.
std::string FindWindowId(const std::string& title);

// Where a window is on the screen and its size, as the X server has it.
struct WindowGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const WindowGeometry&) const = default;
};
WindowGeometry ReadWindowGeometry(const std::string& windowId);

} // namespace launcher::testkit
