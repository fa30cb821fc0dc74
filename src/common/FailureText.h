#pragma once

// The one place where a failure of the outside world becomes the words the player reads.

#include <exception>
#include <optional>
#include <string>

namespace launcher {

// The German text of a failure of the disk ("Dateifehler bei '<path>': <reason>", the path shown with
// U+FFFD where it is not UTF-8), of a server, of an archive, or of data from outside that the JSON library
// cannot read or write (a body that is no JSON or not of the expected shape, a name that is not UTF-8);
// nothing for a fault of the program, which is no outside failure.
std::optional<std::string> OutsideFailureText(std::exception_ptr failure);

} // namespace launcher
