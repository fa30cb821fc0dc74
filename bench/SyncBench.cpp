// Runs the client update run once against a cloud server into a folder and prints one line:
//   SYNC_BENCH mode=<headless|window> wall_s=<seconds> maxrss_kb=<peak resident KB> messages=<count>
//              read_bytes=<bytes read from the client folder to hash it> opened=<files opened for that>
// on the standard error stream (the standard output carries the HTTP client's request dump).
//
//   sync_bench --cloud https://127.0.0.1:PORT --ca ca.pem --folder DIR                  headless window
//              [--index FILE]   the index of verified files, as the launcher keeps it beside config.json
//              [--token-file FILE]   an access token for the cloud, sent as bearer authorization
//   sync_bench_window --cloud ... --ca ... --folder DIR --page .../wwwroot/index.html   the launcher's window
//                     [--page-settle-ms N]   start the run N ms after READY instead of at once
//
// With --page the real GTK window shows the launcher's page; the run starts on a worker thread once
// the page has sent READY, and the window closes when the run has ended. Exit code 0 only when the run
// completed without a failure.
//
// The headless program is built without GTK and WebKit (SYNC_BENCH_WINDOW unset): loading those
// libraries alone makes about 50 MB resident, which would hide the run's own memory.

#include "HeadlessWindow.h"
#include "cloud/NextcloudService.h"
#include "common/BuildSettings.h"
#include "common/FileReplacement.h"
#include "platform/PathText.h"
#include "protocol/PhotinoMessage.h"
#ifdef SYNC_BENCH_WINDOW
#include "ui/GtkPhotinoWindow.h"
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>
#else
#include <sys/resource.h>
#endif
#include <thread>

namespace {

using namespace launcher;

struct Options {
    std::string cloud;
    std::string caBundle;
    std::filesystem::path folder;
    std::optional<std::filesystem::path> index;
    std::optional<std::filesystem::path> tokenFile;
    std::optional<std::filesystem::path> page;
    // How long the run waits after READY, so that the page's own start-up work is not measured.
    std::chrono::milliseconds pageSettle{0};
};

std::optional<Options> ParseOptions(std::span<const std::string> arguments) {
    Options options;
    for (std::size_t index = 1; index + 1 < arguments.size(); index += 2) {
        const std::string_view name = arguments[index];
        const std::string& value = arguments[index + 1];
        if (name == "--cloud") {
            options.cloud = value;
        } else if (name == "--ca") {
            options.caBundle = value;
        } else if (name == "--folder") {
            options.folder = platform::PathFromUtf8(value);
        } else if (name == "--index") {
            options.index = std::filesystem::absolute(platform::PathFromUtf8(value));
        } else if (name == "--token-file") {
            options.tokenFile = platform::PathFromUtf8(value);
        } else if (name == "--page") {
            options.page = std::filesystem::absolute(platform::PathFromUtf8(value));
        } else if (name == "--page-settle-ms") {
            options.pageSettle = std::chrono::milliseconds(std::stol(value));
        } else {
            return std::nullopt;
        }
    }
    if (arguments.size() % 2 == 0 || options.cloud.empty() || options.folder.empty()) {
        return std::nullopt;
    }
    return options;
}

// The most memory the process has held in RAM at once: the peak working set on Windows.
long PeakResidentKilobytes() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
#endif
}

void PrintResult(std::string_view mode, std::chrono::duration<double> wall, std::uint64_t messages,
                 const sync::ClientFolderReads& reads) {
    std::ostringstream line;
    line << "SYNC_BENCH mode=" << mode << " wall_s=" << wall.count()
         << " maxrss_kb=" << PeakResidentKilobytes() << " messages=" << messages
         << " read_bytes=" << reads.bytes.load() << " opened=" << reads.filesOpened.load() << '\n';
    std::cerr << line.str() << std::flush;
}

std::string Describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown failure";
    }
}

BuildSettings SettingsFor(const Options& options) {
    BuildSettings settings;
    settings.cloudBaseAddress = options.cloud;
    settings.caBundle = options.caBundle;
    return settings;
}

// Times one update run; the failure, if any, is handed back instead of thrown.
std::exception_ptr TimedRun(cloud::NextcloudService& service, ui::PhotinoWindow& window,
                            const Options& options, sync::ClientFolderReads& reads,
                            std::chrono::duration<double>& wall) {
    const auto start = std::chrono::steady_clock::now();
    try {
        service.UpdateClientFiles(
            window, options.folder,
            sync::LocalFileChecks{.indexFile = options.index, .hashEveryFile = false, .reads = &reads});
    } catch (...) {
        wall = std::chrono::steady_clock::now() - start;
        return std::current_exception();
    }
    wall = std::chrono::steady_clock::now() - start;
    return nullptr;
}

// A world that wants a signed-in player gets the token as the launcher sends it after its sign-in.
void Authorize(cloud::NextcloudService& service, const Options& options) {
    if (!options.tokenFile) {
        return;
    }
    std::string token = ReadReplaceableFile(*options.tokenFile);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
        token.pop_back();
    }
    service.MainClient().SetDefaultHeader("Authorization", "Bearer " + token);
}

int RunHeadless(const Options& options) {
    bench::HeadlessWindow window;
    cloud::NextcloudService service(SettingsFor(options));
    Authorize(service, options);
    std::chrono::duration<double> wall{};
    sync::ClientFolderReads reads;
    if (const auto failure = TimedRun(service, window, options, reads, wall)) {
        std::cerr << "sync_bench: the update run failed: " << Describe(failure) << '\n';
        return 1;
    }
    PrintResult("headless", wall, window.SentMessages(), reads);
    return 0;
}

#ifdef SYNC_BENCH_WINDOW
bool IsReady(const std::string& text) {
    try {
        const auto message = protocol::ReadPhotinoMessage(text);
        return message && message->MessageType == protocol::PhotinoMessageType::READY;
    } catch (const std::exception&) {
        return false;
    }
}

int RunInWindow(const Options& options) {
    ui::GtkPhotinoWindow window;
    cloud::NextcloudService service(SettingsFor(options));
    Authorize(service, options);
    std::atomic<bool> started{false};
    std::jthread worker;
    std::exception_ptr runFailure;
    std::exception_ptr windowFailure;
    std::chrono::duration<double> wall{};
    sync::ClientFolderReads reads;

    window.SetTitle("Varnholm Launcher")
        .SetUseOsDefaultSize(false)
        .SetSize({1024, 800})
        .SetUseOsDefaultLocation(false)
        .Center()
        .SetChromeless(true)
        .SetResizable(false);
    window.SetUnhandledFailureHandler([&](std::exception_ptr failure) {
        windowFailure = failure;
        window.Close();
    });
    window.RegisterWebMessageReceivedHandler([&](ui::PhotinoWindow& sender, const std::string& text) {
        if (!IsReady(text) || started.exchange(true)) {
            return;
        }
        worker = std::jthread([&] {
            std::this_thread::sleep_for(options.pageSettle);
            runFailure = TimedRun(service, sender, options, reads, wall);
            sender.Close();
        });
    });
    window.Load(platform::Utf8FromPath(*options.page));
    window.WaitForClose();
    if (worker.joinable()) {
        worker.join();
    }
    if (windowFailure) {
        std::cerr << "sync_bench: the window failed: " << Describe(windowFailure) << '\n';
        return 1;
    }
    if (!started) {
        std::cerr << "sync_bench: the page closed without sending READY\n";
        return 1;
    }
    if (runFailure) {
        std::cerr << "sync_bench: the update run failed: " << Describe(runFailure) << '\n';
        return 1;
    }
    PrintResult("window", wall, 0, reads);
    return 0;
}
#else
int RunInWindow(const Options&) {
    std::cerr << "sync_bench: this program has no window; sync_bench_window shows the page\n";
    return 2;
}
#endif

} // namespace

int main(int argc, char** argv) {
    try {
        const auto options = ParseOptions(platform::Utf8Arguments(argc, argv));
        if (!options) {
            std::cerr << "usage: sync_bench --cloud <https origin> --ca <pem> --folder <dir> "
                         "[--index <file>] [--token-file <file>] [--page <index.html>]\n";
            return 2;
        }
        return options->page ? RunInWindow(*options) : RunHeadless(*options);
    } catch (const std::exception& error) {
        std::cerr << "sync_bench: " << error.what() << '\n';
        return 1;
    }
}
