// The launcher's swap in a process of its own, for a test that kills it at one moment:
//
//     swap_interrupter <base directory> <release folder> [<moment>]
//
// It takes the update lock, copies the release folder into the staging folder as the unpacking would,
// installs it and then takes it back, as after a hand-over that failed. Without a moment it prints every
// moment it passes, one a line (SwapMomentText.h). With one, it writes the file "stopped" beside the base
// directory when it reaches that moment and stops itself there, for the test to kill it.

#include "SwapMomentText.h"
#include "platform/PathText.h"
#include "update/LauncherSwap.h"
#include "update/StagingFolder.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace launcher::update;

[[noreturn]] void StopForTheKill(const fs::path& marker) {
    std::ofstream(marker) << "stopped\n";
#ifdef _WIN32
    // Windows cannot stop a process from inside: it waits here for the test's TerminateProcess.
    std::this_thread::sleep_for(std::chrono::hours(1));
#else
    std::raise(SIGSTOP);
#endif
    // Continued instead of killed: the test went wrong; end without going on with the swap.
    std::_Exit(4);
}

// Copies the release's files one by one: std::filesystem::copy of a folder into an existing one fails on
// Windows with GCC's library, which takes any two folders there for the same one.
void CopyRelease(const fs::path& release, const fs::path& staged) {
    for (const auto& entry : fs::recursive_directory_iterator(release)) {
        const fs::path target = staged / fs::relative(entry.path(), release);
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(entry.path(), target);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    auto arguments = launcher::platform::Utf8Arguments(argc, argv);
    arguments.erase(arguments.begin());
    if (arguments.size() != 2 && arguments.size() != 3) {
        std::cerr << "swap_interrupter <base directory> <release folder> [<moment>]\n";
        return 2;
    }
    const fs::path base = launcher::platform::PathFromUtf8(arguments[0]);
    const std::optional<std::string> stopAt =
        arguments.size() == 3 ? std::optional(arguments[2]) : std::nullopt;
    const auto lock = LockForUpdate(base);
    if (!lock) {
        std::cerr << "The update lock is held\n";
        return 3;
    }
    StagingFolder staging(base);
    CopyRelease(launcher::platform::PathFromUtf8(arguments[1]), staging.NewFiles());
    LauncherSwap swap(base, staging, [&](const SwapMoment& moment) {
        const std::string text = test::MomentText(moment);
        if (!stopAt) {
            std::cout << text << '\n';
        } else if (text == *stopAt) {
            StopForTheKill(base.parent_path() / "stopped");
        }
    });
    swap.Install();
    for (const auto& warning : swap.Undo()) {
        std::cerr << warning << '\n';
    }
    return 0;
}
