#pragma once

// The one place where a failure of the outside world becomes the words the player reads.

#include <exception>
#include <optional>
#include <string>

namespace launcher {

// The German text of a failure of the disk ("Dateifehler bei '<path>': <reason>"), of a server or of an
// archive; nothing for a fault of the program, which is no outside failure.
std::optional<std::string> OutsideFailureText(std::exception_ptr failure);

} // namespace launcher
