#pragma once

// A private X display for window tests, and a way to run the X tools that inspect it.

#include <string>
#include <vector>

namespace launcher::testkit {

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

// Runs a program (looked up in PATH, no shell) and waits for it; its standard output is captured.
// Bound tools that may wait with "timeout".
ProgramResult RunProgram(const std::vector<std::string>& arguments);

// Starts an Xvfb for this process on first use (a free display number, 1280 x 1024) and points
// DISPLAY at it. The server ends with the process.
void UseVirtualDisplay();

// The X window id of the first window whose name is exactly the title; waits for it to appear.
std::string FindWindowId(const std::string& title);

} // namespace launcher::testkit
