#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace launcher::app {

// The options of one start of the launcher; fixed before the window opens.
struct CommandLine {
    // The version that started this one after a self-update.
    std::optional<std::string> updatedFrom;
    bool noSelfUpdate = false;
};

// Either the options to run with, or the exit code when the parser already answered (help,
// version, or an error report on the console).
using ParseOutcome = std::variant<CommandLine, int>;

ParseOutcome ParseCommandLine(const std::vector<std::string>& arguments, const std::string& version);

} // namespace launcher::app
