#pragma once

#include "app/CommandLine.h"

#include <filesystem>

namespace launcher::app {

class Program {
public:
    // Parses the command line and runs the launcher; the result is the process exit code.
    static int Main(int argc, char** argv);
    // Runs the window until it closes.
    static int OpenLauncher(const CommandLine& options);
    // The folder that holds the launcher's executable, whatever the working directory is.
    static std::filesystem::path BaseDirectory();
};

} // namespace launcher::app
