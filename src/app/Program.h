#pragma once

#include "app/CommandLine.h"

#include <filesystem>

namespace launcher::app {

class Program {
public:
    // Parses the command line and runs the launcher; the result is the process exit code.
    static int Main(int argc, char** argv);
    // Puts right what an interrupted self-update left in the base directory, then runs the window until it
    // closes.
    static int OpenLauncher(const CommandLine& options);
    // The repair of an interrupted self-update; its notes and failures go to standard error only.
    static void RepairInterruptedUpdate(const std::filesystem::path& baseDirectory);
    // The folder that holds the launcher's executable, whatever the working directory is.
    static std::filesystem::path BaseDirectory();
};

} // namespace launcher::app
