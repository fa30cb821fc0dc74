#pragma once

// Which failures that leave a page message's run belong to the world outside the program, and how the
// player hears of them. A network, server or disk that fails is no fault of the launcher: the player
// gets one line and can try again, the window stays open. Everything else is a fault of the program and
// goes to the crash report.

#include <exception>
#include <optional>
#include <string>

namespace launcher::app {

// The run was stopped (the window closed, or a client was disposed): nothing to report.
bool IsCancellation(std::exception_ptr failure);

// The line for the player when the failure is one of the outside world; nothing otherwise.
std::optional<std::string> OutsideFailureLine(std::exception_ptr failure);

} // namespace launcher::app
