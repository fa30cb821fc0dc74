#pragma once

#include "ui/PhotinoWindow.h"

#include <exception>
#include <string>

namespace launcher::app {

// The failure's kind and message, with the failures nested in it.
std::string DescribeFailure(std::exception_ptr failure);

// The last resort for a failure that nothing caught: the "Crash!" box, then the window closes.
void ReportCrash(ui::PhotinoWindow& window, std::exception_ptr failure);

} // namespace launcher::app
