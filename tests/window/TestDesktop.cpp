#include "TestDesktop.h"

#include "Programs.h"
#include "testkit/TempFolder.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace launcher::testkit {

namespace {

// The policy of a stock session bus, without service directories. (Without the eavesdrop permissions
// the web engine's start stalls for a long time.)
constexpr const char* busConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string WriteBusConfiguration(const TempFolder& folder) {
    folder.WriteFile("bus.conf", busConfiguration);
    return (folder / "bus.conf").string();
}

class TestDesktop {
public:
    TestDesktop()
        : display_([](int descriptor) {
              return std::vector<std::string>{"Xvfb",      "-displayfd", std::to_string(descriptor),
                                              "-screen",   "0",          "1280x1024x24",
                                              "-nolisten", "tcp"};
          }),
          bus_([configuration = WriteBusConfiguration(folder_)](int descriptor) {
              return std::vector<std::string>{"dbus-daemon", "--config-file=" + configuration, "--nofork",
                                              "--print-address=" + std::to_string(descriptor)};
          }) {
        setenv("DISPLAY", (":" + display_.Announcement()).c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Announcement().c_str(), 1);
        // GTK's file chooser stores its settings; the private bus has no settings service to take them.
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }

    const std::string& BusAddress() const { return bus_.Announcement(); }

private:
    TempFolder folder_;
    AnnouncingServer display_;
    AnnouncingServer bus_;
};

const TestDesktop& Desktop() {
    static const TestDesktop desktop;
    return desktop;
}

int NumberAfter(const std::string& report, const std::string& label) {
    const auto start = report.find(label);
    return start == std::string::npos ? -1 : std::stoi(report.substr(start + label.size()));
}

} // namespace

void UseTestDesktop() {
    Desktop();
}

std::string TestSessionBusAddress() {
    return Desktop().BusAddress();
}

std::string FindWindowId(const std::string& title, std::chrono::seconds limit) {
    // xdotool walks the window tree and gives up with an X error when a window goes away during the
    // walk (a program that starts creates and destroys helper windows), so the search is repeated.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found = RunProgram({"timeout", "5", "xdotool", "search", "--name", "^" + title + "$"});
        const auto id = found.output.substr(0, found.output.find('\n'));
        if (!id.empty() && std::isdigit(static_cast<unsigned char>(id.front())) != 0) {
            return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

bool WaitUntilNoWindowShows(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found =
            RunProgram({"timeout", "5", "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        // Exit code 1: nothing found; anything else is a search that did not finish.
        if (found.exitCode == 1 && found.output.empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

WindowGeometry ReadWindowGeometry(const std::string& windowId) {
    const std::string report = RunProgram({"xwininfo", "-id", windowId}).output;
    return {NumberAfter(report, "Absolute upper-left X:"), NumberAfter(report, "Absolute upper-left Y:"),
            NumberAfter(report, "Width:"), NumberAfter(report, "Height:")};
}

std::string TransientParentOf(const std::string& windowId) {
    // "WM_TRANSIENT_FOR(WINDOW): window id # 0x1a00007"
    const std::string report = RunProgram({"xprop", "-id", windowId, "WM_TRANSIENT_FOR"}).output;
    const auto hex = report.find("# 0x");
    return hex == std::string::npos ? std::string()
                                    : std::to_string(std::stoul(report.substr(hex + 2), nullptr, 16));
}

void AnswerFolderDialog(const std::string& dialogId, const std::optional<std::string>& folder) {
    if (!folder) {
        RunProgram({"xdotool", "windowfocus", "--sync", dialogId, "key", "Escape"});
        return;
    }
    RunProgram({"xdotool", "windowfocus", "--sync", dialogId, "key", "ctrl+l"});
    RunProgram({"xdotool", "type", "--window", dialogId, *folder});
    RunProgram({"xdotool", "windowfocus", "--sync", dialogId, "key", "Return"});
}

} // namespace launcher::testkit
